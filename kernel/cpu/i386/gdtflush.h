// Segment register reload after a change of the global descriptor table.
#ifndef KERNEL_CPU_I386_GDTFLUSH_H
#define KERNEL_CPU_I386_GDTFLUSH_H

#ifdef __cplusplus
extern "C" {
#endif

// Reloads CS with 0x08 and DS, SS, ES, FS, GS with 0x10 from the table now loaded; see
// gdtflush.S for what the table must hold.
void gdtflush(void);

#ifdef __cplusplus
}
#endif

#endif
