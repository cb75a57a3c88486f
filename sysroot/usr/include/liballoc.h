#ifndef _LIBALLOC_H
#define _LIBALLOC_H

/* The process heap.
 *
 * Memory comes from the kernel in runs of at least 16 pages and is never handed back. A run
 * whose blocks have all been freed is kept and serves later requests that fit in it, so a
 * program that frees what it allocates does not run out. Every operation is safe to call
 * from several threads at once; one spin lock makes them exclusive.
 *
 * What a caller can rely on:
 * - Every non-null pointer handed out is a multiple of 16 and is distinct from every other
 *   live one, malloc(0) included.
 * - Null is the one failure result, and a failure never hands out a block smaller than
 *   asked for:
 *   - malloc and calloc give null when the kernel has no pages left, and for requests that
 *     no run could describe (more than 0xFFFFEFB0 bytes);
 *   - calloc gives null, without writing anything, when nobj * size does not fit in a
 *     size_t;
 *   - realloc gives null when it must move the block and cannot get a new one; the old
 *     block then stays valid and unchanged, and the caller still owns it.
 * - free(NULL) is allowed and does nothing but count it.
 * - free and realloc of a pointer already freed, or whose block header has been
 *   overwritten, change nothing (realloc gives null); they are counted, not reported.
 *   A freed block is only recognised as such until a later block is placed over it.
 * - realloc(p, n) with n not above the size last asked for p keeps the block where it is;
 *   otherwise it moves the block, copying the bytes the caller last asked for. It never
 *   grows a block in place. realloc(p, 0) frees p and gives null; realloc(NULL, n) is
 *   malloc(n).
 */

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

void* malloc(size_t req_size);
void free(void* ptr);
void* calloc(size_t nobj, size_t size);
void* realloc(void* p, size_t size);

/* The allocator's only ways into the rest of the system, supplied by the library beside
 * it. Not for programs to call. */
int liballoc_lock(void);
int liballoc_unlock(void);
void* liballoc_alloc(size_t num_pages);         /* fresh pages, or null when none are left */
int liballoc_free(void* ptr, size_t num_pages); /* keeps the pages: does nothing */

#ifdef __cplusplus
}
#endif

#endif
