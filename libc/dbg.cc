/*
 * Passes a string to the kernel by address alone, without length.
 */
#include <dbg.h>

#include "kcall.h"

extern "C" void serial_print(char* str) { kcall(KCALL_SERIAL_PRINT, word(str)); }
