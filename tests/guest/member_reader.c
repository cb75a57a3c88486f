/* A client of an archive mounted through the VFS server: it opens one member with fopen and
   reads it with fread, chunk by chunk, as any program reads a file. */
#include <stdio.h>

/* Reads size bytes of path into out, in chunks of at most chunk bytes. The bytes read, or -1
   when path cannot be opened; it stops at the first read whose count is not the one asked. */
int read_member(const char* path, char* out, int size, int chunk) {
  FILE* member = fopen(path, "r");
  if (!member) return -1;
  int done = 0;
  while (done < size) {
    int want = size - done < chunk ? size - done : chunk;
    int got = (int)fread(out + done, 1, (size_t)want, member);
    if (got != want) return done;
    done += got;
  }
  return done;
}

int main(void) { return 0; }
