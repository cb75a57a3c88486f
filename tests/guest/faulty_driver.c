/* A file-system driver that comes up as arcvol does and answers a mount, but faults in every
   open: a crash for the fuzz targets to report and reproduce. */
#include <dbg.h>
#include <liballoc.h>
#include <pthread.h>
#include <rpc.h>
#include <stdio.h>
#include <unistd.h>

#include "../../libc/fsmsg.h"

static void on_mount(void* buf) {
  (void)buf;
  serdes_state out = {NULL, 0};
  fsmsg_encode_mount_reply(&out, 0, (void*)1);
  rpc_return(out.buf, out.sizeorpos);
  free(out.buf);
  pthread_exit(0);
}

char* volatile nowhere; /* null, which the compiler cannot know */

/* mark: find_member */
__attribute__((noinline)) static void find_member(const char* name) { *nowhere = name[0]; /* mark: fault */ }

static void on_open(void* buf) {
  find_member(buf); /* mark: open */
  pthread_exit(0);
}

int main(void) {
  rpc_register_func("mount", on_mount);
  rpc_register_func("open", on_open);
  register_fs("arcvol", getpid());
  serial_print("Arcvol initialized\n");
  rpc_mark_as_init();
  return 0;
}
