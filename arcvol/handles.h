/* The handles this process gave out, so that one sent back can be checked before it is touched:
   a set of pointer values, each with a value of its own beside it, open addressing, locked,
   growing as it fills. Lookups cost the same with a hundred thousand handles as with one. */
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
  void** values; /* what each slot's handle stands for, at the same place */
} handle_set;

/* 1 once the handle is in the set with value beside it, 0 when the heap had no room for it.
   null is never added. A handle added again keeps its slot and takes the new value, which
   needs no room: that cannot fail. */
int handle_set_add(handle_set* set, const void* handle, void* value);
/* 1 when handle was added before. */
int handle_set_has(handle_set* set, const void* handle);
/* As handle_set_has, and the value beside the handle into *value when it is there. */
int handle_set_find(handle_set* set, const void* handle, void** value);

#ifdef __cplusplus
}
#endif

#endif
