/*
 * Asks the kernel for the process id, answered in ebx.
 */
#include <unistd.h>

#include "kcall.h"

extern "C" pid_t getpid(void) { return (pid_t)kcall(KCALL_GETPID).ebx; }
