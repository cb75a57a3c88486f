#include "handles.h"

#include <liballoc.h>

static constexpr uint32_t FIRST_CAPACITY = 64;

static uint32_t slot_of(const handle_set* set, uint32_t handle) {
  // Heap pointers share their low four bits; Fibonacci hashing spreads the rest.
  return ((handle >> 4) * 2654435761u) & (set->capacity - 1);
}

// Linear probing: the slot holding handle, or the free slot where it would go.
static uint32_t find(const handle_set* set, uint32_t handle) {
  uint32_t i = slot_of(set, handle);
  while (set->slots[i] != 0 && set->slots[i] != handle) i = (i + 1) & (set->capacity - 1);
  return i;
}

// Doubles the table, which is never more than half full, so every probe ends at a free slot.
static int grow(handle_set* set) {
  uint32_t capacity = set->capacity ? set->capacity * 2 : FIRST_CAPACITY;
  uint32_t* slots = (uint32_t*)calloc(capacity, sizeof(uint32_t));
  void** values = slots ? (void**)calloc(capacity, sizeof(void*)) : nullptr;
  if (!values) {
    if (slots) free(slots);
    return 0;
  }
  handle_set bigger = {slots, capacity, set->count, 0, values};
  for (uint32_t i = 0; i < set->capacity; i++) {
    if (!set->slots[i]) continue;
    uint32_t at = find(&bigger, set->slots[i]);
    slots[at] = set->slots[i];
    values[at] = set->values[i];
  }
  if (set->slots) {
    free(set->slots);
    free(set->values);
  }
  set->slots = slots;
  set->values = values;
  set->capacity = capacity;
  return 1;
}

extern "C" {

int handle_set_add(handle_set* set, const void* handle, void* value) {
  uint32_t h = (uint32_t)(uintptr_t)handle;
  if (!h) return 0;
  pthread_spin_lock(&set->lock);
  bool there = set->slots && set->slots[find(set, h)] == h;
  int added = there || (set->count + 1) * 2 <= set->capacity || grow(set);
  if (added) {
    uint32_t at = find(set, h);
    if (!there) set->count++;
    set->slots[at] = h;
    set->values[at] = value;
  }
  pthread_spin_unlock(&set->lock);
  return added;
}

int handle_set_find(handle_set* set, const void* handle, void** value) {
  uint32_t h = (uint32_t)(uintptr_t)handle;
  if (!h) return 0;
  pthread_spin_lock(&set->lock);
  uint32_t at = set->slots ? find(set, h) : 0;
  int found = set->slots && set->slots[at] == h;
  if (found && value) *value = set->values[at];
  pthread_spin_unlock(&set->lock);
  return found;
}

int handle_set_has(handle_set* set, const void* handle) { return handle_set_find(set, handle, nullptr); }
}
