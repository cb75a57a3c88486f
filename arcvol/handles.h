/* The handles this process gave out, so that one sent back can be checked before it is touched:
   a set of pointer values, open addressing, locked, growing as it fills. Lookups cost the same
   with a hundred thousand handles as with one. */
#ifndef ARCVOL_HANDLES_H
#define ARCVOL_HANDLES_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct handle_set {
  uint32_t* slots; /* 0 marks a free slot; null until the first handle */
  uint32_t capacity;
  uint32_t count;
  pthread_spinlock_t lock;
} handle_set;

/* 1 once the handle is in the set, 0 when the heap had no room for it. null is never added. */
int handle_set_add(handle_set* set, const void* handle);
/* 1 when handle was added before. */
int handle_set_has(handle_set* set, const void* handle);

#ifdef __cplusplus
}
#endif

#endif
