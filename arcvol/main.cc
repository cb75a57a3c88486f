// arcvol's start-up: the handlers made callable, the type made known, the driver declared
// ready. The process has no loop of its own: once main returns, it lives on as its handlers.
#include <dbg.h>
#include <rpc.h>
#include <unistd.h>

#include "arcvol.h"

extern "C" int main(void) {
  rpc_register_func((char*)"mount", arcvol_mount);
  rpc_register_func((char*)"open", open);
  rpc_register_func((char*)"read", read);
  pid_t pid = getpid();
  register_fs("arcvol", pid);
  serial_print((char*)"Arcvol initialized\n");
  rpc_mark_as_init();
  return 0;
}
