#ifndef _STDIO_H
#define _STDIO_H

#include <stdarg.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Streams. A stream is the driver that serves a file, the driver's handle for it and a
   position that only this process keeps. There is no buffering: every transfer is one
   "read" or "write" exchange with the driver, and opening is one "open" to the VFS server.
   There is no close; a stream lives as long as the process. A stream is used by one thread
   at a time: nothing here takes a lock. */
typedef struct FILE {
  pid_t fs_pid;  /* the driver that serves the file */
  void* fs_data; /* the driver's open-file handle, handed back to it unchanged */
  int32_t pos;   /* where the next transfer starts */
} FILE;

/* Null until the program binds them, e.g. stdout = fopen("/dev/console", "w"). */
extern FILE* stdin;
extern FILE* stdout;
extern FILE* stderr;

#define EOF (-1)

/* fseek origins: 1 moves the position by the offset, 3 sets it. Any other origin, 2 (the end
   on other systems) included, leaves it where it is. */
#define SEEK_CUR 1
#define SEEK_SET 3

/* A new stream at position 0, or null when the VFS server refuses the name, cannot be
   reached, or the heap has no room for the request or the stream. mode is not sent. */
FILE* fopen(const char* filename, const char* mode);

/* Both transfer size * count bytes at the stream's position and return the byte count the
   driver reported (not an item count), moving the position by it. fread copies at most
   size * count bytes, even when the driver reports more; a count that is 0 or negative
   copies nothing and leaves the position alone. When the driver cannot be reached or the
   request cannot be built, both return 0 and change nothing. A transfer of 2^31 bytes or more
   cannot be named: the request carries size * count as a negative 32-bit size, fwrite sends
   none of the data with it, and the count returned is whatever the driver answers to that. */
size_t fread(void* buffer_ptr, size_t size, size_t count, FILE* stream);
size_t fwrite(const void* buffer_ptr, size_t size, size_t count, FILE* stream);

/* Sends nothing and returns 0. */
int fseek(FILE* stream, long offset, int origin);

/* Tells the VFS server that process pid serves the file-system type name. */
void register_fs(const char* name, pid_t pid);

/* Mounts the file system of type held in file at path. The VFS server's error word: 0 for
   success; -1 when the server cannot be reached or the request cannot be built. */
int mount(const char* file, const char* type, const char* path);

/* Characters: the byte as 0 to 255, or -1 when the driver took or gave nothing. putc and
   getc are the same routines as fputc and fgetc. fputc of a zero byte sends a write of no
   bytes, which a driver answers with 0. */
int fputc(int c, FILE* stream);
int putc(int c, FILE* stream);
int fgetc(FILE* stream);
int getc(FILE* stream);

/* Reads one line of at most count - 1 bytes into str in a single read, keeping its newline,
   and terminates it; bytes read after the newline go back to the stream. Null when nothing
   could be read or count is below 1 (then nothing is sent). str needs count bytes. */
char* fgets(char* str, int count, FILE* stream);

/* fgets from stdin with no limit: s needs room for every byte the read returns and the
   terminator. Null, sending nothing, while stdin is null. */
char* gets(char* s);

/* One write of strlen(s) bytes; 0 when the driver took any, -1 when it took none. */
int fputs(const char* s, FILE* stream);

/* s and a newline to stdout in one write. -1 when stdout is null or the heap has no room for
   the copy (nothing is sent then), or when the driver took nothing. */
int puts(const char* s);

/* Formatted output: %c, %d, %s and %x, each taking one 32-bit argument; there are no flags,
   widths or precisions, and any other byte after '%', '%' included, writes nothing and takes
   no argument. Every ordinary byte is a write of its own, and so is every conversion and the
   '-' of a negative %d. A conversion the driver takes nothing of stops the output at once;
   an ordinary byte never does. */
int vfprintf(FILE* stream, const char* format, va_list arg); /* 1, or -1 */
int fprintf(FILE* stream, const char* format, ...);          /* strlen(format), or -1 */
int printf(const char* format, ...);                         /* the same; -1 while stdout is null */

void __stdio_init(void);

#ifdef __cplusplus
}
#endif

#endif
