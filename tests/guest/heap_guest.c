/* Guest side of the heap tests and benchmark: loops that run inside the machine, so that
 * threads contend for the heap and so that a benchmark measures the allocator and not the
 * host's calls into the machine. The host calls malloc, calloc, realloc and free directly
 * for everything else. */
#include <liballoc.h>
#include <stdint.h>

int main(void) { return 0; }

/* n malloc and free pairs of one size; the number of mallocs that gave null. */
uint32_t heap_pairs(uint32_t n, uint32_t size) {
  uint32_t failed = 0;
  for (uint32_t i = 0; i < n; i++) {
    void* p = malloc(size);
    if (!p) failed++;
    free(p);
  }
  return failed;
}

/* n rounds, each allocating one block of every size in sizes[0..count), all live at once in
 * held[0..count), then freeing them in the same order. held keeps the last round's pointers,
 * freed. The number of mallocs that gave null. */
uint32_t heap_rounds(uint32_t n, const uint32_t* sizes, uint32_t count, void** held) {
  uint32_t failed = 0;
  for (uint32_t i = 0; i < n; i++) {
    for (uint32_t k = 0; k < count; k++)
      if (!(held[k] = malloc(sizes[k]))) failed++;
    for (uint32_t k = 0; k < count; k++) free(held[k]);
  }
  return failed;
}

/* n blocks of one size that stay live, to lay out a heap; the number of mallocs that gave
 * null. */
uint32_t heap_hold(uint32_t n, uint32_t size) {
  uint32_t failed = 0;
  for (uint32_t i = 0; i < n; i++)
    if (!malloc(size)) failed++;
  return failed;
}

/* One live block of a worker, as the host reads it back: three words per slot. */
struct heap_slot {
  uint8_t* ptr;
  uint32_t size;
  uint32_t tag;
};

enum { WORKER_SLOTS = 8 };

static uint32_t next_random(uint32_t* state) {
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *state = x;
  return x;
}

/* Byte i of a block with this tag; the byte just past the caller's bytes (always inside the
 * block's region) holds a sentinel that no pattern byte there would equal. */
static uint8_t pattern_byte(uint32_t tag, uint32_t i) { return (uint8_t)(tag + i * 7u + (i >> 8)); }
static uint8_t sentinel_byte(uint32_t tag, uint32_t size) { return (uint8_t)~pattern_byte(tag, size); }

static void fill(struct heap_slot* s) {
  for (uint32_t i = 0; i < s->size; i++) s->ptr[i] = pattern_byte(s->tag, i);
  s->ptr[s->size] = sentinel_byte(s->tag, s->size);
}

/* Whether the first n bytes still carry the slot's pattern. */
static int intact_prefix(const struct heap_slot* s, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (s->ptr[i] != pattern_byte(s->tag, i)) return 0;
  return 1;
}

static int intact(const struct heap_slot* s) {
  return intact_prefix(s, s->size) && s->ptr[s->size] == sentinel_byte(s->tag, s->size);
}

static int zeroed(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (p[i] != 0) return 0;
  return 1;
}

/* Mostly small blocks, some of a few pages, and now and then one of up to max_size: with
 * max_size above 65,456 those need runs of their own, so that threads append runs, empty
 * them and fill them again while others work. */
static uint32_t pick_size(uint32_t* rng, uint32_t max_size) {
  uint32_t r = next_random(rng) % 32;
  uint32_t cap = r == 0 ? max_size : r < 5 ? 4096 : 256;
  if (cap > max_size) cap = max_size;
  return next_random(rng) % (cap + 1);
}

/* Allocates, fills, checks, resizes and frees blocks in WORKER_SLOTS slots for `steps`
 * steps. The live blocks at the end are left live and described in out[WORKER_SLOTS] (ptr
 * null for an empty slot) for the host to check. Returns the number of failures seen: a
 * null result, a misaligned pointer, a block whose bytes changed, a calloc block not zero. */
uint32_t heap_worker(uint32_t seed, uint32_t steps, uint32_t max_size, struct heap_slot* out) {
  struct heap_slot slots[WORKER_SLOTS];
  uint32_t rng = seed ? seed : 1;
  uint32_t failures = 0;
  for (int i = 0; i < WORKER_SLOTS; i++) slots[i].ptr = 0;

  for (uint32_t step = 0; step < steps; step++) {
    struct heap_slot* s = &slots[next_random(&rng) % WORKER_SLOTS];
    uint32_t choice = next_random(&rng) % 4;
    if (!s->ptr) {
      uint32_t size = pick_size(&rng, max_size);
      uint8_t* p;
      if (choice == 0) {
        p = calloc(1, size);
        if (p && !zeroed(p, size)) failures++;
      } else if (choice == 1 && size > 0) { /* realloc(NULL, 0) is a free of null */
        p = realloc(0, size);
      } else {
        p = malloc(size);
      }
      if (!p || ((uintptr_t)p & 15)) {
        failures++;
        continue;
      }
      s->ptr = p;
      s->size = size;
      s->tag = next_random(&rng);
      fill(s);
      continue;
    }
    if (!intact(s)) failures++;
    if (choice < 2) {
      free(s->ptr);
      s->ptr = 0;
      continue;
    }
    uint32_t size = pick_size(&rng, max_size);
    if (size == 0) size = 1; /* realloc to 0 is a free, covered above */
    uint8_t* p = realloc(s->ptr, size);
    if (!p || ((uintptr_t)p & 15)) {
      failures++;
      continue; /* the old block stays the slot's */
    }
    uint32_t kept = size < s->size ? size : s->size;
    if (!intact_prefix(&(struct heap_slot){p, kept, s->tag}, kept)) failures++;
    s->ptr = p;
    s->size = size;
    fill(s);
  }

  for (int i = 0; i < WORKER_SLOTS; i++) {
    if (slots[i].ptr && !intact(&slots[i])) failures++;
    out[i] = slots[i];
  }
  return failures;
}
