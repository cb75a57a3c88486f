#ifndef _STDIO_H
#define _STDIO_H

#ifdef __cplusplus
extern "C" {
#endif

void __stdio_init(void);

#ifdef __cplusplus
}
#endif

#endif
