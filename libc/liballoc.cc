// The process heap: page runs from the kernel, carved into blocks first fit.
//
// All bookkeeping lives in headers inside the memory it describes: one liballoc_major at the
// start of every run, one liballoc_minor in front of every block. There are no free lists;
// free space is whatever lies between the blocks of a run, and a run whose free room is too
// small is passed over without walking its blocks. The best bet remembers the run that last
// showed the most free room, so most searches start where a block is likely to fit.
//
// A run whose last block is freed stays in the list, empty. The kernel has no call that takes
// pages back, so a run dropped from the list would be address space lost for good: a program
// that allocates and frees one block in a loop would spend a fresh run on every turn and soon
// get null while holding almost nothing. Kept, the empty run serves the next request that
// reaches it and fits, before any new run is asked for.
#include <liballoc.h>
#include <stddef.h>
#include <stdint.h>

namespace {

constexpr unsigned int PAGE_SIZE = 4096;
constexpr unsigned int PAGE_SHIFT = 12;
constexpr unsigned int MIN_RUN_PAGES = 16;
constexpr unsigned int ALIGNMENT = 16;
// The caller's bytes start 16 to 31 bytes into a block's region: room for the offset byte
// in front of them and for rounding up to the alignment.
constexpr unsigned int ALIGN_OVERHEAD = 2 * ALIGNMENT;
constexpr unsigned int LIVE_MAGIC = 0xC001C0DE;
constexpr unsigned int FREED_MAGIC = 0xDEADDEAD;
// The largest request whose run, header and block rounded to whole pages still has a byte
// count that fits in 32 bits. Anything above would wrap into a run too small for it.
constexpr size_t LARGEST_REQUEST = 0xFFFFEFB0u;

}  // namespace

struct liballoc_minor;

struct liballoc_major {
  liballoc_major* prev;
  liballoc_major* next;
  unsigned int pages;
  unsigned int size;   // pages * PAGE_SIZE
  unsigned int usage;  // this header, plus every block's header and region
  liballoc_minor* first;
};

struct liballoc_minor {
  liballoc_minor* prev;
  liballoc_minor* next;
  liballoc_major* block;
  unsigned int magic;
  unsigned int size;      // the region behind this header: req_size + ALIGN_OVERHEAD at placement
  unsigned int req_size;  // lowered, never raised, when realloc shrinks the block in place
};

static_assert(sizeof(void*) == 4, "the headers are laid out for 32-bit pointers");
static_assert(sizeof(liballoc_major) == 24, "run header size");
static_assert(offsetof(liballoc_major, prev) == 0);
static_assert(offsetof(liballoc_major, next) == 4);
static_assert(offsetof(liballoc_major, pages) == 8);
static_assert(offsetof(liballoc_major, size) == 12);
static_assert(offsetof(liballoc_major, usage) == 16);
static_assert(offsetof(liballoc_major, first) == 20);
static_assert(sizeof(liballoc_minor) == 24, "block header size");
static_assert(offsetof(liballoc_minor, prev) == 0);
static_assert(offsetof(liballoc_minor, next) == 4);
static_assert(offsetof(liballoc_minor, block) == 8);
static_assert(offsetof(liballoc_minor, magic) == 12);
static_assert(offsetof(liballoc_minor, size) == 16);
static_assert(offsetof(liballoc_minor, req_size) == 20);

namespace {
constexpr unsigned int MAJOR_SIZE = sizeof(liballoc_major);
constexpr unsigned int MINOR_SIZE = sizeof(liballoc_minor);
}  // namespace

// Zero from process start, like the lock: the first malloc may come before anything could
// initialise them. C linkage keeps their names plain in the symbol table and `used` keeps
// the counters that nothing reads, so a debugger finds them all by name.
extern "C" {
__attribute__((used)) static liballoc_major* l_memRoot;
__attribute__((used)) static liballoc_major* l_bestBet;
__attribute__((used)) static unsigned long long l_allocated;
__attribute__((used)) static unsigned long long l_inuse;
__attribute__((used)) static long long l_warningCount;
__attribute__((used)) static long long l_errorCount;
__attribute__((used)) static long long l_possibleOverruns;
}

// As memcpy and memset do (string.cc), with the string instructions: rep stosb stores one byte
// at a time upward; rep movsd copies 4-byte words upward, one load and one store each, for as
// long as more than 3 bytes remain, and rep movsb the 0 to 3 after them.
static void* liballoc_memset(void* s, int c, size_t n) {
  void* d = s;
  __asm__ volatile("cld\n\trep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory", "cc");
  return s;
}

static void* liballoc_memcpy(void* s1, const void* s2, size_t n) {
  void* d = s1;
  size_t words = n / 4, bytes = n % 4;
  __asm__ volatile("cld\n\trep movsl\n\tmovl %[bytes], %%ecx\n\trep movsb"
                   : "+D"(d), "+S"(s2), "+c"(words)
                   : [bytes] "r"(bytes)
                   : "memory", "cc");
  return s1;
}

static inline unsigned int free_room(const liballoc_major* maj) { return maj->size - maj->usage; }

// A run big enough for one block of the adjusted size, not yet linked into the list.
static liballoc_major* allocate_new_page(unsigned int size) {
  unsigned int n = size + MAJOR_SIZE + MINOR_SIZE;
  unsigned int pages = n >> PAGE_SHIFT;
  if (n & (PAGE_SIZE - 1)) pages++;
  // Small requests share the pages of one kernel call.
  if (pages < MIN_RUN_PAGES) pages = MIN_RUN_PAGES;

  liballoc_major* maj = (liballoc_major*)liballoc_alloc(pages);
  if (!maj) {
    l_warningCount++;
    return nullptr;
  }
  // The pages may come from anywhere: nothing is assumed about their contents.
  maj->prev = nullptr;
  maj->next = nullptr;
  maj->pages = pages;
  maj->size = pages * PAGE_SIZE;
  maj->usage = MAJOR_SIZE;
  maj->first = nullptr;
  l_allocated += maj->size;
  return maj;
}

// The caller's pointer for a header at h: the first multiple of the alignment at least
// 16 bytes into the region, with its distance from the region in the byte 16 below it so
// that free can find the header again.
static void* aligned_result(liballoc_minor* h) {
  uintptr_t p = (uintptr_t)h + MINOR_SIZE + ALIGNMENT;
  uintptr_t g = p % ALIGNMENT;
  if (g != 0) {
    g = ALIGNMENT - g;
    p += g;
  }
  *(unsigned char*)(p - ALIGNMENT) = (unsigned char)(g + ALIGNMENT);
  return (void*)p;
}

// The header in front of a pointer that malloc handed out. Reads only the offset byte,
// which lies inside the caller's own block, so it needs no lock.
static liballoc_minor* header_of(void* ptr) {
  uintptr_t p = (uintptr_t)ptr;
  unsigned char offset = *(const unsigned char*)(p - ALIGNMENT);
  if (offset < ALIGN_OVERHEAD) p -= offset;
  return (liballoc_minor*)(p - MINOR_SIZE);
}

static inline uintptr_t region_end(const liballoc_minor* min) { return (uintptr_t)min + MINOR_SIZE + min->size; }

// Places a block in the lowest gap of maj that holds need bytes; null when none does.
static void* place_block(liballoc_major* maj, unsigned int size, unsigned int req_size) {
  unsigned int need = size + MINOR_SIZE;
  uintptr_t base = (uintptr_t)maj + MAJOR_SIZE;
  liballoc_minor* h = nullptr;

  if (maj->first == nullptr) {
    h = (liballoc_minor*)base;
    h->prev = nullptr;
    h->next = nullptr;
    maj->first = h;
  } else if ((uintptr_t)maj->first - base >= need) {
    h = (liballoc_minor*)base;
    h->prev = nullptr;
    h->next = maj->first;
    maj->first->prev = h;
    maj->first = h;
  } else {
    uintptr_t run_end = (uintptr_t)maj + maj->size;
    for (liballoc_minor* min = maj->first; min; min = min->next) {
      uintptr_t gap_start = region_end(min);
      uintptr_t gap_end = min->next ? (uintptr_t)min->next : run_end;
      if (gap_end - gap_start >= need) {
        h = (liballoc_minor*)gap_start;
        h->prev = min;
        h->next = min->next;
        if (min->next) min->next->prev = h;
        min->next = h;
        break;
      }
    }
    if (!h) return nullptr;
  }

  h->magic = LIVE_MAGIC;
  h->block = maj;
  h->size = size;
  h->req_size = req_size;
  maj->usage += need;
  l_inuse += size;
  return aligned_result(h);
}

// Appends a new run after the last one; null, with the list unchanged, when the kernel has
// no pages.
static liballoc_major* append_run(liballoc_major* last, unsigned int size) {
  liballoc_major* run = allocate_new_page(size);
  if (!run) return nullptr;
  last->next = run;
  run->prev = last;
  return run;
}

// A header without the live magic: a block freed before, a stray pointer, or a header that
// something wrote over. A magic whose low bytes still match suggests the last.
static void count_bad_magic(unsigned int magic) {
  l_errorCount++;
  if ((magic & 0xFFFFFF) == (LIVE_MAGIC & 0xFFFFFF) || (magic & 0xFFFF) == (LIVE_MAGIC & 0xFFFF) ||
      (magic & 0xFF) == (LIVE_MAGIC & 0xFF))
    l_possibleOverruns++;
}

extern "C" {

void* malloc(size_t req_size) {
  // Above this the adjusted size or the run's byte count would wrap: better no block than
  // one smaller than asked for.
  if (req_size > LARGEST_REQUEST) return nullptr;
  unsigned int size = req_size + ALIGN_OVERHEAD;
  unsigned int need = size + MINOR_SIZE;

  liballoc_lock();

  // Runs never leave the list, so only the first malloc finds it empty.
  if (l_memRoot == nullptr) {
    l_memRoot = allocate_new_page(size);
    if (l_memRoot == nullptr) {
      liballoc_unlock();
      return nullptr;
    }
  }

  // Start at the best bet only when it surely has more room than needed; otherwise walk
  // from the root, which is also the only walk that may append a run.
  liballoc_major* maj = l_memRoot;
  bool started_bet = false;
  unsigned int best_size = 0;
  if (l_bestBet != nullptr) {
    best_size = free_room(l_bestBet);
    if (best_size > need) {
      maj = l_bestBet;
      started_bet = true;
    }
  }

  while (maj != nullptr) {
    unsigned int diff = free_room(maj);
    if (diff > best_size) {
      l_bestBet = maj;
      best_size = diff;
    }

    if (diff < need) {
      // Too little room however it lies: no need to walk the blocks.
      if (maj->next) {
        maj = maj->next;
        continue;
      }
      if (started_bet) {
        maj = l_memRoot;
        started_bet = false;
        continue;
      }
      maj = append_run(maj, size);
      if (!maj) break;
      // A fresh run always has room for the block it was made for.
    }

    if (void* p = place_block(maj, size, req_size)) {
      liballoc_unlock();
      return p;
    }

    if (maj->next) {
      maj = maj->next;
    } else if (started_bet) {
      maj = l_memRoot;
      started_bet = false;
    } else {
      maj = append_run(maj, size);
    }
  }

  liballoc_unlock();
  return nullptr;
}

void free(void* ptr) {
  if (ptr == nullptr) {
    liballoc_lock();
    l_warningCount++;
    liballoc_unlock();
    return;
  }

  liballoc_minor* min = header_of(ptr);

  liballoc_lock();

  if (min->magic != LIVE_MAGIC) {
    count_bad_magic(min->magic);
    liballoc_unlock();
    return;
  }

  liballoc_major* maj = min->block;
  l_inuse -= min->size;
  maj->usage -= min->size + MINOR_SIZE;
  min->magic = FREED_MAGIC;

  if (min->next) min->next->prev = min->prev;
  if (min->prev) min->prev->next = min->next;
  else maj->first = min->next;

  // Even a run left empty stays in the list, and bids for the best bet like any other.
  if (l_bestBet != nullptr && (int)free_room(maj) > (int)free_room(l_bestBet)) l_bestBet = maj;

  liballoc_unlock();
}

void* calloc(size_t nobj, size_t size) {
  size_t real_size;
  if (__builtin_mul_overflow(nobj, size, &real_size)) return nullptr;
  void* p = malloc(real_size);
  if (p == nullptr) return nullptr;
  liballoc_memset(p, 0, real_size);
  return p;
}

void* realloc(void* p, size_t size) {
  if (size == 0) {
    free(p);
    return nullptr;
  }
  if (p == nullptr) return malloc(size);

  liballoc_minor* min = header_of(p);

  liballoc_lock();

  if (min->magic != LIVE_MAGIC) {
    count_bad_magic(min->magic);
    liballoc_unlock();
    return nullptr;
  }

  unsigned int real_size = min->req_size;
  if (real_size >= size) {
    // The region keeps its size, so a later grow moves the block, copying only what the
    // caller still asks for.
    min->req_size = size;
    liballoc_unlock();
    return p;
  }

  // malloc and free take the lock themselves.
  liballoc_unlock();

  void* moved = malloc(size);
  if (moved == nullptr) return nullptr;  // the old block stays the caller's, untouched
  liballoc_memcpy(moved, p, real_size);
  free(p);
  return moved;
}

}  // extern "C"
