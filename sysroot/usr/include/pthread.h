#ifndef _PTHREAD_H
#define _PTHREAD_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef pid_t pthread_t;
typedef int32_t pthread_attr_t;     /* never looked at */
typedef int32_t pthread_spinlock_t; /* 0 free, 1 held */

/* Returns 1 without creating anything when thread is null, else 0. */
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start_routine)(void*), void* arg);
void pthread_exit(void* value_ptr) __attribute__((noreturn));

int pthread_spin_init(pthread_spinlock_t* lock, int pshared);
int pthread_spin_lock(pthread_spinlock_t* lock); /* busy-waits; not recursive */
int pthread_spin_unlock(pthread_spinlock_t* lock);
int pthread_spin_destroy(pthread_spinlock_t* lock);

void __pthread_spin_lock_helper(pthread_spinlock_t* lock);

#ifdef __cplusplus
}
#endif

#endif
