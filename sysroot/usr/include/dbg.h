#ifndef _DBG_H
#define _DBG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the NUL-terminated text to the kernel's debug serial line. */
void serial_print(char* str);

#ifdef __cplusplus
}
#endif

#endif
