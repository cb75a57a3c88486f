/*
 * Thin wrappers that turn process and thread requests into kernel calls, one call for each.
 */
#include <tasking.h>

#include "kcall.h"

extern "C" {

void create_proc(void* start, void* address_space, void* param1, void* param2) {
  kcall(KCALL_CREATE_PROC, word(start), word(address_space), word(param1), word(param2));
}

void yield(void) { kcall(KCALL_YIELD, 0); }

void block_thread(thread_state state) { kcall(KCALL_BLOCK_THREAD, state); }

void unblock_thread(pid_t pid, pid_t tid) { kcall(KCALL_UNBLOCK_THREAD, pid, tid); }

// Only the low byte of the code reaches the kernel: exit(256) passes 0 and exit(-1) passes 255.
void exit(int code) {
  kcall(KCALL_EXIT, code & 0xFF);
  for (;;) asm volatile("");  // an empty loop would be assumed to end and be removed
}

char check_proc_exists(pid_t pid) { return (char)kcall(KCALL_CHECK_PROC_EXISTS, pid).ecx; }
}
