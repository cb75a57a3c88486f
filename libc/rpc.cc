/*
 * Wraps remote calls between processes, one kernel call per function.
 */
#include <rpc.h>

#include "kcall.h"

extern "C" {

// Returns only the reply's address; callers work out its size from its contents.
void* rpc_call(pid_t pid, char* name, void* buf, size_t size) {
  return (void*)kcall(KCALL_RPC_CALL, pid, word(name), word(buf), size).edi;
}

void rpc_register_func(char* name, rpc_func code) { kcall(KCALL_RPC_REGISTER_FUNC, word(name), word(code)); }

void rpc_deallocate_buf(void* buf, size_t size) { kcall(KCALL_RPC_DEALLOCATE_BUF, word(buf), size); }

void rpc_return(void* buf, size_t size) { kcall(KCALL_RPC_RETURN, word(buf), size); }

void rpc_mark_as_init(void) { kcall(KCALL_RPC_MARK_AS_INIT); }

// The cast keeps CL alone, where the answer is.
char rpc_is_init(pid_t pid) { return (char)kcall(KCALL_RPC_IS_INIT, pid).ecx; }
}
