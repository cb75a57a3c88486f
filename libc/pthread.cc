#include <pthread.h>

#include "kcall.h"

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t*, void* (*start_routine)(void*), void* arg) {
  if (!thread) return 1;
  kcall(KCALL_PTHREAD_CREATE, word(start_routine), word(thread), word(arg));
  return 0;
}

void pthread_exit(void*) {
  kcall(KCALL_PTHREAD_EXIT);
  for (;;) asm volatile("");  // an empty loop would be assumed to end and be removed
}

int pthread_spin_init(pthread_spinlock_t* lock, int) {
  *lock = 0;
  return 0;
}

int pthread_spin_lock(pthread_spinlock_t* lock) {
  __pthread_spin_lock_helper(lock);
  return 0;
}

// A plain store: on i386 it is ordered after the stores of the critical section.
int pthread_spin_unlock(pthread_spinlock_t* lock) {
  asm volatile("" ::: "memory");
  *(volatile pthread_spinlock_t*)lock = 0;
  return 0;
}

int pthread_spin_destroy(pthread_spinlock_t*) { return 0; }
}
