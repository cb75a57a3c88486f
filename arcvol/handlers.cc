// The request handlers. The kernel runs each request on a thread of its own; a handler decodes
// its request, answers with rpc_return, frees its reply and ends its thread with pthread_exit.
//
// A handler learns its request's address but not its size. Every length and handle in a request
// is checked before it is used, but a request shorter than its message's fixed fields cannot be
// told apart here: the kernel places each request against an unmapped page, so reading such a
// request faults and the kernel reports it.
#include <liballoc.h>
#include <pthread.h>
#include <rpc.h>
#include <serdes.h>
#include <stdint.h>
#include <string.h>

#include "arcvol.h"
#include "handles.h"
#include "name_index.h"

// Index heads handed out by "mount", each with its index by name beside it (null where there is
// none), and records handed out by "open": the only pointers a request may name.
static handle_set mounted_indexes;
static handle_set open_files;

// A reply the heap had no room to encode goes out as the fallback, a failure of its own kind.
[[noreturn]] static void reply_and_exit(serdes_state* reply, const void* fallback, size_t fallback_size) {
  if (reply->buf) {
    rpc_return(reply->buf, reply->sizeorpos);
    free(reply->buf);
  } else {
    rpc_return((void*)fallback, fallback_size);
  }
  pthread_exit(0);
}

static const int no_memory_mount_reply[2] = {ARCVOL_NO_MEMORY, 0};
static const int not_found_reply[3] = {ARCVOL_NOT_FOUND, 0, 0};
static const int empty_read_reply[1] = {0};

// The request is the archive's path, and it stays: every entry of the index points at it. A
// mount that hands out no index has no entry pointing there, and gives the request back. An
// index is kept only with a reply that hands it out: one whose reply the heap has no room for,
// or whose handle the table has no room for, is given up whole, its room with it. The index by
// name comes last, beside a handle already kept, so that it never costs a mount the room it
// needed: where the heap cannot hold it, "open" walks the list.
extern "C" void arcvol_mount(void* buf) {
  char* dev = (char*)buf;
  int error;
  tar_file* head = get_file_list(dev, &error);
  serdes_state reply = {nullptr, 0};
  serialize_int(error, &reply);
  serialize_ptr(head, &reply);
  if (head && (!reply.buf || !handle_set_add(&mounted_indexes, head, nullptr))) {
    free_file_list(head);
    head = nullptr;
    if (reply.buf) free(reply.buf);
    reply = {nullptr, 0};
  }
  if (head) handle_set_add(&mounted_indexes, head, name_index_build(head));  // its slot is there: cannot fail
  else rpc_deallocate_buf(buf, strlen(dev) + 1);
  reply_and_exit(&reply, no_memory_mount_reply, sizeof no_memory_mount_reply);
}

// The first entry of the name, which is the last of its copies in the archive.
extern "C" tar_file* walk_index(tar_file* head, const char* name) {
  for (tar_file* entry = head; entry; entry = entry->next)
    if (strcmp(entry->name, name) == 0) return entry;
  return nullptr;
}

// A path that can name an entry is declared with at most 100 bytes, since no entry's name is
// longer than 99; a longer length is refused before the fields after the path are read, as they
// would lie wherever that length points. Of the path only its declared bytes are looked at, and
// the last of them must be its terminator.
static bool indexable_length(int length) { return length > 0 && length <= (int)sizeof(tar_file::name); }

static open_file_info* open_member(const tar_file* entry) {
  open_file_info* info = (open_file_info*)malloc(sizeof(open_file_info));
  if (!info) return nullptr;
  info->access_file = fopen(entry->dev, (char*)"r");
  info->base_pos = entry->pos;
  if (!info->access_file || !handle_set_add(&open_files, info, nullptr)) {
    free(info);  // a stream, once opened, cannot be closed: it stays unused
    return nullptr;
  }
  return info;
}

extern "C" void open(void* buf) {
  serdes_state request;
  start_deserialize((char*)buf, &request);
  int length = deserialize_int(&request);
  tar_file* entry = nullptr;
  if (indexable_length(length)) {
    const char* path = (const char*)deserialize_ary((size_t)length, &request);
    tar_file* head = (tar_file*)deserialize_ptr(&request);
    void* names = nullptr;
    if (path[length - 1] == 0 && handle_set_find(&mounted_indexes, head, &names))
      entry = names ? name_index_find((name_index*)names, path) : walk_index(head, path);
  }
  rpc_deallocate_buf(buf, request.sizeorpos);

  open_file_info* info = entry ? open_member(entry) : nullptr;
  serdes_state reply = {nullptr, 0};
  serialize_int(info ? 0 : ARCVOL_NOT_FOUND, &reply);
  serialize_ptr(info, &reply);
  serialize_int(0, &reply);
  reply_and_exit(&reply, not_found_reply, sizeof not_found_reply);
}

// The reply always carries the size asked for. Bytes the archive does not hold (past its end)
// are zeros, never what the heap held before. A read of 0 bytes on a handle given out still goes
// to the archive's driver, as every read does; one on a forged handle sends nothing.
extern "C" void read(void* buf) {
  serdes_state request;
  start_deserialize((char*)buf, &request);
  open_file_info* info = (open_file_info*)deserialize_ptr(&request);
  int size = deserialize_int(&request);
  int pos = deserialize_int(&request);
  rpc_deallocate_buf(buf, request.sizeorpos);

  char* data = size >= 0 && handle_set_has(&open_files, info) ? (char*)malloc((size_t)size) : nullptr;
  serdes_state reply = {nullptr, 0};
  if (!data) {
    serialize_int(0, &reply);
    reply_and_exit(&reply, empty_read_reply, sizeof empty_read_reply);
  }
  int64_t at = (int64_t)info->base_pos + pos;
  size_t got = at >= 0 ? read_archive(info->access_file, at, data, (size_t)size, nullptr) : 0;
  memset(data + got, 0, (size_t)size - got);
  serialize_int(size, &reply);
  serialize_ary(data, (size_t)size, &reply);
  free(data);
  reply_and_exit(&reply, empty_read_reply, sizeof empty_read_reply);
}
