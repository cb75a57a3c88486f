/* Carries the stream library and the heap for tests that call them one by one. */
#include <liballoc.h>
#include <stdio.h>

void* const stdio_routines[] = {
    (void*)fopen, (void*)fread, (void*)fwrite,   (void*)fseek,  (void*)register_fs, (void*)mount,
    (void*)fputc, (void*)putc,  (void*)fgetc,    (void*)getc,   (void*)fgets,       (void*)gets,
    (void*)fputs, (void*)puts,  (void*)vfprintf, (void*)fprintf, (void*)printf,     (void*)malloc,
    (void*)free,
};

int main(void) { return 0; }
