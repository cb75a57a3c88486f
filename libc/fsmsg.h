/* The messages of the file-system protocol, as the stream library and the drivers build and
   read them. Internal to the system (not installed): the stream library, the drivers and the
   tests of the protocol include it by path.

   Who sends what, by RPC name:
     to the VFS server (pid 2), from clients and drivers:
       "register_fs"  string name; int pid                     reply not read
       "mount"        string type; string file; string path    reply: int error
       "open"         string path                              reply: int error; ptr file; int pid
     to a driver:
       "mount"  (VFS) the file's path as a bare NUL-terminated string, the whole buffer
                                                               reply: int error; ptr fs
       "open"   (VFS) string path; ptr fs                      reply: int error; ptr file; int 0
       "read"   (client) ptr file; int size; int pos          reply: int count; count bytes
       "write"  (client) ptr file; int size; int pos; size bytes
                                                               reply: int count
   A string is an int counting its bytes with the terminator, then those bytes. fs and file
   are the driver's own handles, handed back to it unchanged.

   Encoders append to a serdes_state and report a failed heap as serdes.h says (buf NULL).
   Readers take a state started on the message. They cannot know the message's size, so they
   trust its fields; what they do check is every length the message declares: a length that
   is not positive is never used as a size, and a string counts only when its declared bytes
   end in the terminator, so that nothing reading it later runs past those bytes. */
#ifndef _LIBC_FSMSG_H
#define _LIBC_FSMSG_H

#include <serdes.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FSMSG_VFS_PID 2

static inline void fsmsg_put_string(serdes_state* st, const char* s) {
  size_t len = strlen(s) + 1;
  serialize_int((int)len, st);
  serialize_ary((void*)s, len, st);
}

/* The string at the state's position, or NULL when its declared length is not positive or
   its last declared byte is not the terminator. A length that is not positive is consumed
   alone (the rest of the message cannot be found any more); any other is consumed whole. */
static inline const char* fsmsg_get_string(serdes_state* st) {
  int len = deserialize_int(st);
  if (len <= 0) return NULL;
  const char* s = (const char*)deserialize_ary((size_t)len, st);
  return s[len - 1] == 0 ? s : NULL;
}

/* Requests to the VFS server. */
static inline void fsmsg_encode_register_fs(serdes_state* st, const char* name, int32_t pid) {
  fsmsg_put_string(st, name);
  serialize_int(pid, st);
}

static inline void fsmsg_encode_vfs_mount(serdes_state* st, const char* type, const char* file, const char* path) {
  fsmsg_put_string(st, type);
  fsmsg_put_string(st, file);
  fsmsg_put_string(st, path);
}

static inline void fsmsg_encode_vfs_open(serdes_state* st, const char* path) { fsmsg_put_string(st, path); }

/* The VFS server's "open" reply: the driver that serves the file and its handle. */
typedef struct fsmsg_vfs_open_reply {
  int32_t error;
  void* file;
  int32_t pid;
} fsmsg_vfs_open_reply;

static inline void fsmsg_decode_vfs_open_reply(serdes_state* st, fsmsg_vfs_open_reply* out) {
  out->error = deserialize_int(st);
  out->file = deserialize_ptr(st);
  out->pid = deserialize_int(st);
}

/* Requests to a driver, and its replies. */
static inline void fsmsg_encode_read(serdes_state* st, void* file, int32_t size, int32_t pos) {
  serialize_ptr(file, st);
  serialize_int(size, st);
  serialize_int(pos, st);
}

static inline void fsmsg_encode_write(serdes_state* st, void* file, int32_t size, int32_t pos, const void* data) {
  fsmsg_encode_read(st, file, size, pos);
  if (size > 0) serialize_ary((void*)data, (size_t)size, st);
}

/* "read" and "write" requests share their first three fields. */
typedef struct fsmsg_transfer_request {
  void* file;
  int32_t size;
  int32_t pos;
} fsmsg_transfer_request;

static inline void fsmsg_decode_transfer_request(serdes_state* st, fsmsg_transfer_request* out) {
  out->file = deserialize_ptr(st);
  out->size = deserialize_int(st);
  out->pos = deserialize_int(st);
}

/* The bytes of a "write" request (after fsmsg_decode_transfer_request) or of a "read" reply
   (after its count): NULL, consuming nothing, unless count is positive. */
static inline const void* fsmsg_get_bytes(serdes_state* st, int32_t count) {
  return count > 0 ? deserialize_ary((size_t)count, st) : NULL;
}

static inline void fsmsg_encode_mount_reply(serdes_state* st, int32_t error, void* fs) {
  serialize_int(error, st);
  serialize_ptr(fs, st);
}

/* A driver's "open" request. path is NULL when the request's path is not a proper string;
   fs is then not decoded either. Returns 0 when both were decoded, -1 otherwise. */
typedef struct fsmsg_open_request {
  const char* path;
  void* fs;
} fsmsg_open_request;

static inline int fsmsg_decode_open_request(serdes_state* st, fsmsg_open_request* out) {
  out->path = fsmsg_get_string(st);
  out->fs = out->path ? deserialize_ptr(st) : NULL;
  return out->path ? 0 : -1;
}

/* A driver's own "open" reply carries 0 where the VFS server's reply puts the driver's pid. */
static inline void fsmsg_encode_open_reply(serdes_state* st, int32_t error, void* file) {
  serialize_int(error, st);
  serialize_ptr(file, st);
  serialize_int(0, st);
}

static inline void fsmsg_encode_read_reply(serdes_state* st, int32_t count, const void* data) {
  serialize_int(count, st);
  if (count > 0) serialize_ary((void*)data, (size_t)count, st);
}

#ifdef __cplusplus
}
#endif

#endif
