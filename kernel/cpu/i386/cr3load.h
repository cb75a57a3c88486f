// Page-directory switch.
#ifndef KERNEL_CPU_I386_CR3LOAD_H
#define KERNEL_CPU_I386_CR3LOAD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes page_directory, a physical address, into CR3. Nothing else changes.
void load_page_directory(uint32_t page_directory);

#ifdef __cplusplus
}
#endif

#endif
