#include <stdio.h>

// The stream library's start-up hook: nothing to prepare, and stdin, stdout and stderr stay
// null until a program binds them.
extern "C" void __stdio_init(void) {}
