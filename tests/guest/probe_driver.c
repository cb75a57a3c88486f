/* A file-system driver for the VFS server's tests. It registers the type given in fs_type,
   and remembers what the server sends it so the host can read it back:
     "mount"  opens its file through the VFS server before it answers, as a real driver opens
              its backing file, and answers with that open's error word and a new fs handle;
     "open"   answers every name with error 0 and a handle that tells the mount and the call;
     "die"    faults, so the driver is gone. */
#include <liballoc.h>
#include <pthread.h>
#include <rpc.h>
#include <serdes.h>
#include <string.h>
#include <unistd.h>

#include "../../libc/fsmsg.h"

char fs_type[32] = "probe";
char last_mount_file[256];
char last_open_path[256];
unsigned last_open_fs;
fsmsg_vfs_open_reply backing; /* what the VFS server said of the mount's own file */
unsigned mounts, opens;

static void copy_out(char* to, const char* from) {
  size_t i = 0;
  for (; from[i] && i + 1 < 256; i++) to[i] = from[i];
  to[i] = 0;
}

static void reply_and_end(serdes_state* out) {
  rpc_return(out->buf, out->sizeorpos);
  free(out->buf);
  pthread_exit(0);
}

static void on_mount(void* buf) {
  copy_out(last_mount_file, buf);
  size_t size = strlen(buf) + 1;
  serdes_state open_request = {NULL, 0};
  fsmsg_encode_vfs_open(&open_request, buf);
  char* reply = rpc_call(FSMSG_VFS_PID, "open", open_request.buf, open_request.sizeorpos);
  free(open_request.buf);
  serdes_state in;
  start_deserialize(reply, &in);
  fsmsg_decode_vfs_open_reply(&in, &backing);
  rpc_deallocate_buf(reply, in.sizeorpos);
  rpc_deallocate_buf(buf, size);
  serdes_state out = {NULL, 0};
  fsmsg_encode_mount_reply(&out, backing.error, (void*)(0x1000 * ++mounts));
  reply_and_end(&out);
}

static void on_open(void* buf) {
  serdes_state in;
  fsmsg_open_request request;
  start_deserialize(buf, &in);
  fsmsg_decode_open_request(&in, &request);
  copy_out(last_open_path, request.path);
  last_open_fs = (unsigned)request.fs;
  rpc_deallocate_buf(buf, in.sizeorpos);
  serdes_state out = {NULL, 0};
  fsmsg_encode_open_reply(&out, 0, (void*)(last_open_fs + ++opens));
  reply_and_end(&out);
}

static void on_die(void* buf) {
  (void)buf;
  *(volatile int*)0 = 1;
}

int main(void) {
  rpc_register_func("mount", on_mount);
  rpc_register_func("open", on_open);
  rpc_register_func("die", on_die);
  serdes_state out = {NULL, 0};
  fsmsg_encode_register_fs(&out, fs_type, getpid());
  void* reply = rpc_call(FSMSG_VFS_PID, "register_fs", out.buf, out.sizeorpos);
  free(out.buf);
  if (reply) rpc_deallocate_buf(reply, 4);
  rpc_mark_as_init();
  return 0;
}
