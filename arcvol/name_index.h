/* An index by name beside a mount's list, so that "open" finds its entry in a few probes
   however many members the archive has, and finds exactly the entry the walk of the list
   would: of the entries whose name equals the path up to its first NUL byte, the first in the
   list, which is the latest of them in the archive.

   It suits the heap: built once the walk is done and the entries are counted, in one block
   that never grows (a table grown by doubling would leave each smaller one behind), of one
   32-bit slot per place, at least twice as many places as entries: 8 to 16 bytes a member. */
#ifndef ARCVOL_NAME_INDEX_H
#define ARCVOL_NAME_INDEX_H

#include "arcvol.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct name_index {
  uint32_t mask;     /* places - 1; places are a power of two */
  tar_file* slots[]; /* mask + 1 of them; null marks a free place */
} name_index;

/* The index of the list at head, or null when the heap has no room for it, when head is null,
   or when the names crowd a place past what a lookup looks at (an archive made so that its
   names collide): open then walks. Freed with free. */
name_index* name_index_build(const tar_file* head);

/* The entry the walk from the list's head finds for name, or null. */
tar_file* name_index_find(const name_index* index, const char* name);

#ifdef __cplusplus
}
#endif

#endif
