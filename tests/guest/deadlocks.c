/* Spin locks that are never released: one thread taking a lock it holds, and two threads each
   holding the lock the other waits for; and one held long but released. */
#include <pthread.h>
#include <tasking.h>

pthread_spinlock_t held_lock, first_lock, second_lock;

int take_twice(void) {
  pthread_spin_lock(&held_lock);
  pthread_spin_lock(&held_lock);
  return 0;
}

/* Takes one lock, lets the other thread take its own, then asks for the other's. */
int take_crosswise(int first) {
  pthread_spinlock_t* mine = first ? &first_lock : &second_lock;
  pthread_spinlock_t* theirs = first ? &second_lock : &first_lock;
  pthread_spin_lock(mine);
  yield();
  pthread_spin_lock(theirs);
  return 0;
}

/* Holds the lock for rounds turns of a loop while others spin on it: contention, no deadlock. */
int hold_long(int rounds) {
  pthread_spin_lock(&held_lock);
  for (volatile int i = 0; i < rounds; ++i) {
  }
  pthread_spin_unlock(&held_lock);
  return 0;
}

int take_and_release(void) {
  pthread_spin_lock(&held_lock);
  pthread_spin_unlock(&held_lock);
  return 1;
}

int main(void) { return 0; }
