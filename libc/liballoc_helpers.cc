// What the heap needs from the rest of the system: one lock and a page source.
#include <liballoc.h>
#include <memory.h>
#include <pthread.h>

// Zero, that is free, from process start: nothing may have to run before the first malloc.
extern "C" pthread_spinlock_t lock;
pthread_spinlock_t lock;

extern "C" {

int liballoc_lock(void) { return pthread_spin_lock(&lock); }

int liballoc_unlock(void) { return pthread_spin_unlock(&lock); }

void* liballoc_alloc(size_t num_pages) { return alloc_memory((int)num_pages); }

// Pages stay with the process: the kernel has no call that takes them back.
int liballoc_free(void*, size_t) { return 0; }
}
