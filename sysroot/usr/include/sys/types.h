/*
 * Defines pid_t as a signed 32-bit integer and brings in size_t and the fixed-width integers.
 */
#ifndef _SYS_TYPES_H
#define _SYS_TYPES_H

#include <stddef.h>
#include <stdint.h>

typedef int32_t pid_t;

#endif
