/* Builds and reads every file-system message on the guest side, for the host to compare with
   its own description of the protocol. The library's builders and readers are used wherever
   the system sends or reads that message; the VFS server's own messages are built here from
   the encoder, as a VFS server of this system would. */
#include <liballoc.h>
#include <rpc.h>
#include <serdes.h>
#include <stddef.h>
#include <string.h>

#include "../../libc/fsmsg.h"

/* The host reads these records out of guest memory. */
_Static_assert(sizeof(serdes_state) == 8, "serdes_state");
_Static_assert(sizeof(fsmsg_vfs_open_reply) == 12 && offsetof(fsmsg_vfs_open_reply, file) == 4 &&
                   offsetof(fsmsg_vfs_open_reply, pid) == 8,
               "fsmsg_vfs_open_reply");
_Static_assert(sizeof(fsmsg_transfer_request) == 12 && offsetof(fsmsg_transfer_request, size) == 4 &&
                   offsetof(fsmsg_transfer_request, pos) == 8,
               "fsmsg_transfer_request");
_Static_assert(sizeof(fsmsg_open_request) == 8 && offsetof(fsmsg_open_request, fs) == 4, "fsmsg_open_request");

/* Sent by clients and drivers. */
void build_register_fs(serdes_state* st, const char* name, int pid) { fsmsg_encode_register_fs(st, name, pid); }
void build_vfs_mount(serdes_state* st, const char* type, const char* file, const char* path) {
  fsmsg_encode_vfs_mount(st, type, file, path);
}
void build_vfs_open(serdes_state* st, const char* path) { fsmsg_encode_vfs_open(st, path); }
void build_read(serdes_state* st, void* handle, int size, int pos) { fsmsg_encode_read(st, handle, size, pos); }
void build_write(serdes_state* st, void* handle, int size, int pos, const void* data) {
  fsmsg_encode_write(st, handle, size, pos, data);
}
void build_mount_reply(serdes_state* st, int error, void* fs) { fsmsg_encode_mount_reply(st, error, fs); }
void build_open_reply(serdes_state* st, int error, void* handle) { fsmsg_encode_open_reply(st, error, handle); }
void build_read_reply(serdes_state* st, int count, const void* data) { fsmsg_encode_read_reply(st, count, data); }
void build_write_reply(serdes_state* st, int count) { serialize_int(count, st); }

/* Sent by the VFS server. */
void build_vfs_mount_reply(serdes_state* st, int error) { serialize_int(error, st); }
void build_vfs_open_reply(serdes_state* st, int error, void* handle, int pid) {
  serialize_int(error, st);
  serialize_ptr(handle, st);
  serialize_int(pid, st);
}
void build_driver_mount(serdes_state* st, const char* file) { serialize_ary((void*)file, strlen(file) + 1, st); }
void build_driver_open(serdes_state* st, const char* path, void* fs) {
  fsmsg_put_string(st, path);
  serialize_ptr(fs, st);
}

/* Readers: each starts st on msg, so that st->sizeorpos tells what was consumed. */
const char* read_string(char* msg, serdes_state* st) {
  start_deserialize(msg, st);
  return fsmsg_get_string(st);
}
void read_vfs_open_reply(char* msg, serdes_state* st, fsmsg_vfs_open_reply* out) {
  start_deserialize(msg, st);
  fsmsg_decode_vfs_open_reply(st, out);
}
int read_open_request(char* msg, serdes_state* st, fsmsg_open_request* out) {
  start_deserialize(msg, st);
  return fsmsg_decode_open_request(st, out);
}
void read_transfer_request(char* msg, serdes_state* st, fsmsg_transfer_request* out) {
  start_deserialize(msg, st);
  fsmsg_decode_transfer_request(st, out);
}
const void* read_write_data(char* msg, serdes_state* st, fsmsg_transfer_request* out) {
  read_transfer_request(msg, st, out);
  return fsmsg_get_bytes(st, out->size);
}
const void* read_read_reply(char* msg, serdes_state* st, int* count) {
  start_deserialize(msg, st);
  *count = deserialize_int(st);
  return fsmsg_get_bytes(st, *count);
}

/* A whole exchange as a client makes it: "open" to the VFS server, the reply decoded and
   released for the bytes read. -1 when the request could not be built or had no answer. */
int open_through_vfs(const char* path, fsmsg_vfs_open_reply* out) {
  serdes_state st = {NULL, 0};
  fsmsg_encode_vfs_open(&st, path);
  if (!st.buf) return -1;
  char* reply = (char*)rpc_call(FSMSG_VFS_PID, "open", st.buf, st.sizeorpos);
  free(st.buf);
  if (!reply) return -1;
  serdes_state in;
  start_deserialize(reply, &in);
  fsmsg_decode_vfs_open_reply(&in, out);
  rpc_deallocate_buf(reply, in.sizeorpos);
  return 0;
}

void* const heap_routines[] = {(void*)malloc, (void*)free};

int main(void) { return 0; }
