/* Threads of one process handing the processor to each other. */
#include <pthread.h>
#include <tasking.h>
#include <unistd.h>

int order[64];
volatile int taken;

int take_turns(int id, int times) {
  for (int i = 0; i < times; ++i) {
    order[taken++] = id;
    yield();
  }
  return id;
}

static void* note_arg(void* arg) {
  order[taken++] = (int)arg;
  return 0;
}

/* Starts a thread that notes arg and returns; gives back its id. */
pthread_t start_noter(int arg) {
  pthread_t tid = 0;
  pthread_create(&tid, 0, note_arg, (void*)arg);
  return tid;
}

volatile pthread_t sleeper;

int sleep_until_woken(void) {
  sleeper = 0;
  order[taken++] = 1;
  sleeper = 1;
  block_thread(THREAD_BLOCKED);
  order[taken++] = 3;
  return 0;
}

int wake(pid_t pid, pid_t tid) {
  while (!sleeper) yield();
  order[taken++] = 2;
  unblock_thread(pid, tid);
  return 0;
}

int main(void) { return 0; }
