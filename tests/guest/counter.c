/* Two or more threads adding to one counter, with and without the spin lock. The read and
   the write of the counter are a few blocks apart, so preemption can fall between them. */
#include <pthread.h>

volatile int counter;
pthread_spinlock_t counter_lock;

static void add_one(void) {
  int seen = counter;
  for (volatile int i = 0; i < 3; ++i) {
  }
  counter = seen + 1;
}

int add_locked(int times) {
  for (int i = 0; i < times; ++i) {
    pthread_spin_lock(&counter_lock);
    add_one();
    pthread_spin_unlock(&counter_lock);
  }
  return 0;
}

int add_unlocked(int times) {
  for (int i = 0; i < times; ++i) add_one();
  return 0;
}

/* The read, the addition and the write as three instructions of one basic block. */
int add_in_one_block(int times) {
  for (int i = 0; i < times; ++i)
    __asm__ volatile("movl %0, %%eax\n\taddl $1, %%eax\n\tmovl %%eax, %0" : "+m"(counter) : : "eax");
  return 0;
}

int main(void) { return 0; }
