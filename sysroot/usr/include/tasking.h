/*
 * Declares, with C linkage for C++ callers, the calls that start processes and yield, block, wake
 * or end threads.
 */
#ifndef _TASKING_H
#define _TASKING_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum thread_state {
  THREAD_RUNNING = 0,
  THREAD_READY = 1,
  THREAD_EXITED = 2,
  THREAD_BLOCKED = 3,
} thread_state;

void create_proc(void* start, void* address_space, void* param1, void* param2);
void yield(void);
void block_thread(thread_state state);
/* Names its target by both ids, whereas block_thread takes none. */
void unblock_thread(pid_t pid, pid_t tid);
/* Ends the calling thread with code & 0xFF. */
void exit(int code) __attribute__((noreturn));
char check_proc_exists(pid_t pid);

#ifdef __cplusplus
}
#endif

#endif
