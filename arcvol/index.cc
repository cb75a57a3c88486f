// The archive index: one walk over the headers at mount time, and nothing read again but
// member data afterwards.
#include <liballoc.h>
#include <rpc.h>
#include <serdes.h>
#include <stdint.h>
#include <string.h>

#include "../libc/fsmsg.h"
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

// One "read" of the archive at pos, as fread sends it, into at most size bytes; *count gets the
// count the archive's driver reported, 0 when nobody answered. False when the heap had no room
// for the request, which was then not sent: unlike fread's 0, that tells a heap full at this
// very moment apart from the end of the archive.
static bool read_once(const FILE* archive, int32_t pos, void* into, size_t size, int32_t* count) {
  *count = 0;
  serdes_state request = {nullptr, 0};
  fsmsg_encode_read(&request, archive->fs_data, (int32_t)size, pos);
  if (!request.buf) return false;
  char* reply = (char*)rpc_call(archive->fs_pid, (char*)"read", request.buf, request.sizeorpos);
  free(request.buf);
  if (!reply) return true;
  serdes_state st;
  start_deserialize(reply, &st);
  *count = deserialize_int(&st);
  const void* data = fsmsg_get_bytes(&st, *count);
  if (data) memcpy(into, data, (size_t)*count < size ? (size_t)*count : size);
  rpc_deallocate_buf(reply, st.sizeorpos);
  return true;
}

extern "C" size_t read_archive(const FILE* archive, int64_t at, void* into, size_t size, int* unsent) {
  size_t got = 0;
  bool sent = true;
  do {
    if (at + (int64_t)got > LAST_POSITION) break;
    int32_t count;
    sent = read_once(archive, (int32_t)(at + (int64_t)got), (char*)into + got, size - got, &count);
    if (count <= 0) break;
    got += (size_t)count < size - got ? (size_t)count : size - got;
  } while (got < size);
  if (unsent) *unsent = !sent;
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
    int unsent;
    if (read_archive(archive, offset, &header, sizeof header, &unsent) < sizeof header) {
      if (unsent) return give_up(head, error);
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
