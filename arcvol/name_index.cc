// The index by name: open addressing with linear probing over the entries' own names.
#include "name_index.h"

#include <liballoc.h>
#include <string.h>

// How far from its home place an entry may lie. Tables at most half full rarely put one more
// than a few dozen places away, even with millions of entries; a lookup never looks further,
// so it costs at most this many compares whatever the archive holds.
static constexpr uint32_t MAX_PROBES = 256;

// FNV-1a over the name's bytes before its NUL.
static uint32_t hash(const char* name) {
  uint32_t h = 2166136261u;
  for (const uint8_t* b = (const uint8_t*)name; *b; b++) h = (h ^ *b) * 16777619u;
  return h;
}

// The place of name's entry, or of the free place where it would go; null when neither lies
// within MAX_PROBES of its home.
static tar_file** place_of(name_index* index, const char* name) {
  uint32_t home = hash(name);
  for (uint32_t i = 0; i < MAX_PROBES; i++) {
    tar_file** place = &index->slots[(home + i) & index->mask];
    if (!*place || strcmp((*place)->name, name) == 0) return place;
  }
  return nullptr;
}

extern "C" {

name_index* name_index_build(const tar_file* head) {
  uint32_t entries = 0;
  for (const tar_file* e = head; e; e = e->next) entries++;
  if (entries == 0) return nullptr;
  uint32_t places = 2;
  while (places < 2 * entries) places *= 2;
  name_index* index = (name_index*)calloc(1, offsetof(name_index, slots) + places * sizeof(tar_file*));
  if (!index) return nullptr;
  index->mask = places - 1;
  // From the head on, so that of the entries of one name the first in the list takes its place.
  for (const tar_file* e = head; e; e = e->next) {
    tar_file** place = place_of(index, e->name);
    if (!place) {
      free(index);
      return nullptr;
    }
    if (!*place) *place = (tar_file*)e;
  }
  return index;
}

tar_file* name_index_find(const name_index* index, const char* name) {
  tar_file** place = place_of((name_index*)index, name);  // looks, never stores
  return place ? *place : nullptr;
}
}
