#ifndef _RPC_H
#define _RPC_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A handler: takes the request buffer, answers with rpc_return, ends with pthread_exit. */
typedef void (*rpc_func)(void* buf);

/* Blocks until pid answers; returns the reply, valid in this address space until released
   with rpc_deallocate_buf. The caller keeps buf. */
void* rpc_call(pid_t pid, char* name, void* buf, size_t size);
void rpc_register_func(char* name, rpc_func code);
void rpc_deallocate_buf(void* buf, size_t size);
void rpc_return(void* buf, size_t size);
void rpc_mark_as_init(void);
char rpc_is_init(pid_t pid);

#ifdef __cplusplus
}
#endif

#endif
