#include "handles.h"

#include <liballoc.h>

static constexpr uint32_t FIRST_CAPACITY = 64;

static uint32_t slot_of(const handle_set* set, uint32_t handle) {
  // Heap pointers share their low four bits; Fibonacci hashing spreads the rest.
  return ((handle >> 4) * 2654435761u) & (set->capacity - 1);
}

// Linear probing: the slot holding handle, or the free slot where it would go.
static uint32_t* find(const handle_set* set, uint32_t handle) {
  uint32_t i = slot_of(set, handle);
  while (set->slots[i] != 0 && set->slots[i] != handle) i = (i + 1) & (set->capacity - 1);
  return &set->slots[i];
}

// Doubles the table, which is never more than half full, so every probe ends at a free slot.
static int grow(handle_set* set) {
  uint32_t capacity = set->capacity ? set->capacity * 2 : FIRST_CAPACITY;
  uint32_t* slots = (uint32_t*)calloc(capacity, sizeof(uint32_t));
  if (!slots) return 0;
  handle_set bigger = {slots, capacity, set->count, 0};
  for (uint32_t i = 0; i < set->capacity; i++)
    if (set->slots[i]) *find(&bigger, set->slots[i]) = set->slots[i];
  if (set->slots) free(set->slots);
  set->slots = slots;
  set->capacity = capacity;
  return 1;
}

extern "C" {

int handle_set_add(handle_set* set, const void* handle) {
  uint32_t h = (uint32_t)(uintptr_t)handle;
  if (!h) return 0;
  pthread_spin_lock(&set->lock);
  int added = (set->count + 1) * 2 <= set->capacity || grow(set);
  if (added) {
    uint32_t* slot = find(set, h);
    if (*slot == 0) set->count++;
    *slot = h;
  }
  pthread_spin_unlock(&set->lock);
  return added;
}

int handle_set_has(handle_set* set, const void* handle) {
  uint32_t h = (uint32_t)(uintptr_t)handle;
  if (!h) return 0;
  pthread_spin_lock(&set->lock);
  int found = set->slots && *find(set, h) == h;
  pthread_spin_unlock(&set->lock);
  return found;
}
}
