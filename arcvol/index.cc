// The archive index: one walk over the headers at mount time, and nothing read again but
// member data afterwards.
#include <liballoc.h>
#include <stdint.h>
#include <string.h>

#include "arcvol.h"

static_assert(sizeof(tar_header) == 157, "the part of a header block that is read");
static_assert(offsetof(tar_header, size) == 124);
static_assert(offsetof(tar_header, typeflag) == 156);
// The host reads an index out of this process's memory.
static_assert(sizeof(tar_file) == 112);
static_assert(offsetof(tar_file, name) == 4);
static_assert(offsetof(tar_file, dev) == 104);
static_assert(offsetof(tar_file, next) == 108);
static_assert(sizeof(open_file_info) == 8);

// Positions in the archive are signed 32-bit on the wire.
static constexpr int64_t LAST_POSITION = INT32_MAX;

// A size field: octal digits, or, where its first byte has the high bit set, the base-256 form
// that writers use for sizes octal cannot hold (and some for any size): the rest of its bits,
// big-endian. One that is negative (first byte 0xFF) is no size; one past 64 bits is as large
// as can be, which no walk steps over.
static uint64_t field_size(const char* in) {
  const uint8_t* b = (const uint8_t*)in;
  if (b[0] & 0x80) {
    if (b[0] == 0xFF) return 0;
    if ((b[0] & 0x7F) != 0 || b[1] != 0 || b[2] != 0 || b[3] != 0) return UINT64_MAX;
    uint64_t v = 0;
    for (int i = 4; i < 12; i++) v = v << 8 | b[i];
    return v;
  }
  uint32_t total = 0, place = 1;
  for (int i = 10; i >= 0; i--) {
    total += (uint32_t)(in[i] - '0') * place;
    place *= 8;
  }
  return total;
}

extern "C" size_t getsize(const char* in) { return (size_t)field_size(in); }

extern "C" size_t read_archive(const FILE* archive, int64_t at, void* into, size_t size) {
  FILE stream = *archive;
  size_t got = 0;
  do {
    if (at + (int64_t)got > LAST_POSITION) break;
    stream.pos = (int32_t)(at + (int64_t)got);
    int32_t count = (int32_t)fread((char*)into + got, size - got, 1, &stream);
    if (count <= 0) break;
    got += (size_t)count < size - got ? (size_t)count : size - got;
  } while (got < size);
  return got;
}

// A name field that fills all 100 bytes has no NUL: its first 99 bytes are kept, the cut that
// GNU tar and pax writers leave in this field for longer names, so such members stay reachable.
static void copy_name(char* name, const char* filename) {
  size_t i = 0;
  for (; i < sizeof(tar_file::name) - 1 && filename[i] != 0; i++) name[i] = filename[i];
  name[i] = 0;
}

extern "C" void free_file_list(tar_file* head) {
  while (head) {
    tar_file* next = head->next;
    free(head);
    head = next;
  }
}

static tar_file* give_up(tar_file* head, int* error) {
  free_file_list(head);
  if (error) *error = ARCVOL_NO_MEMORY;
  return nullptr;
}

// A read whose request the heap had no room for delivers nothing, as the end of the archive
// does. Room for one more entry now says the heap was not out; without it, the walk cannot
// tell, and would not have had room for the entry anyway.
static bool heap_had_room() {
  void* entry = malloc(sizeof(tar_file));
  if (entry) free(entry);
  return entry != nullptr;
}

// The walk stops at the first header with an empty name (the end-of-archive blocks), at a header
// the archive does not hold whole (an archive without end blocks, an empty file), and at a size
// that would carry the next header past the last position the protocol can name. Every header
// seen before that becomes an entry, whatever its type. An index the heap cannot hold whole is
// given up: one that silently lacked members would be worse than none.
extern "C" tar_file* get_file_list(char* dev, int* error) {
  FILE* archive = fopen(dev, (char*)"r");
  if (error) *error = archive ? 0 : ARCVOL_NO_ARCHIVE;
  if (!archive) return nullptr;
  tar_file* head = nullptr;
  tar_header header;
  int64_t offset = 0;
  for (;;) {
    if (read_archive(archive, offset, &header, sizeof header) < sizeof header) {
      if (!heap_had_room()) return give_up(head, error);
      break;
    }
    if (header.filename[0] == 0) break;
    int64_t data = offset + TAR_BLOCK;
    if (data > LAST_POSITION) break;
    tar_file* entry = (tar_file*)malloc(sizeof(tar_file));
    if (!entry) return give_up(head, error);
    entry->pos = (int)data;
    entry->dev = dev;
    copy_name(entry->name, header.filename);
    entry->next = head;
    head = entry;
    uint64_t size = field_size(header.size);
    if (size > (uint64_t)LAST_POSITION) break;
    offset = (data + (int64_t)size + TAR_BLOCK - 1) / TAR_BLOCK * TAR_BLOCK;
    if (offset > LAST_POSITION) break;
  }
  return head;
}
