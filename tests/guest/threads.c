/* Threads of one process: taking turns, many at once and many in all, blocking and waking. */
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

/* Threads started one after another: each counts itself and ends, and the next starts once it
   has counted, so that only a few are ever alive at once. Gives back how many ran. */
volatile int counted;

static void* count(void* arg) {
  __atomic_add_fetch(&counted, 1, __ATOMIC_SEQ_CST);
  return arg;
}

int start_one_after_another(int n) {
  counted = 0;
  for (int i = 0; i < n; ++i) {
    pthread_t tid = 0;
    pthread_create(&tid, 0, count, 0);
    if (!tid) break;
    while (counted <= i) yield();
  }
  return counted;
}

/* Threads alive at once: each blocks until released. A wake that comes before its block is
   lost, so release_held wakes every one again until all have gone. */
static pthread_t held[8192];
volatile int holding, held_started, held_left, release;

static void* hold(void* arg) {
  __atomic_add_fetch(&held_started, 1, __ATOMIC_SEQ_CST);
  while (!release) block_thread(THREAD_BLOCKED);
  __atomic_add_fetch(&held_left, 1, __ATOMIC_SEQ_CST);
  return arg;
}

/* Starts up to n held threads, until pthread_create starts no more; gives back how many it
   started, once all of them run. */
int hold_threads(int n) {
  holding = held_started = held_left = release = 0;
  while (holding < n && holding < (int)(sizeof held / sizeof held[0])) {
    pthread_t tid = 0;
    pthread_create(&tid, 0, hold, 0);
    if (!tid) break;
    held[holding++] = tid;
  }
  while (held_started < holding) yield();
  return holding;
}

int release_held(void) {
  pid_t self = getpid();
  release = 1;
  while (held_left < holding) {
    for (int i = 0; i < holding; ++i) unblock_thread(self, held[i]);
    yield();
  }
  return held_left;
}

/* Rounds of sleeping until woken, in a fresh process: the sleeper blocks, and the waker wakes it
   a while later, so that it sleeps in its mailbox by then. A wake that came before the block is
   lost, and the waker sends another. */
volatile int round_blocked, round_woken;

int sleep_rounds(int n) {
  for (int i = 1; i <= n; ++i) {
    round_blocked = i;
    block_thread(THREAD_BLOCKED);
    round_woken = i;
  }
  return n;
}

int wake_rounds(pid_t pid, pid_t tid, int n) {
  for (int i = 1; i <= n; ++i) {
    while (round_blocked < i) yield();
    while (round_woken < i) {
      for (volatile int k = 0; k < 100000; ++k) {
      }
      unblock_thread(pid, tid);
    }
  }
  return n;
}

int main(void) { return 0; }
