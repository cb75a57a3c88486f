/* Carries the stream library and the heap for tests that call them one by one. */
#include <liballoc.h>
#include <stdio.h>

void* const stdio_routines[] = {
    (void*)fopen,    (void*)fread,   (void*)fwrite, (void*)fseek,  (void*)register_fs, (void*)mount, (void*)fputc,
    (void*)putc,     (void*)fgetc,   (void*)getc,   (void*)fgets,  (void*)gets,        (void*)fputs, (void*)puts,
    (void*)vfprintf, (void*)fprintf, (void*)printf, (void*)malloc, (void*)free,
};

int main(void) { return 0; }

/* Takes every place the heap has for blocks of size, as another thread of a busy program
   might; the number of blocks taken. */
unsigned take_all(unsigned size) {
  unsigned n = 0;
  while (malloc(size)) n++;
  return n;
}
