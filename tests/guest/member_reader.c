/* A client of an archive mounted through the VFS server: it opens one member with fopen and
   reads it with fread, chunk by chunk, as any program reads a file. */
#include <stdio.h>

/* Reads size bytes of the member from position from into out, in chunks of at most chunk bytes,
   through a stream of its own with the handle of stream: threads that each call this read one
   handle of the driver's at once, each at its own position. The bytes read; it stops at the
   first read whose count is not the one asked. */
int read_range(const FILE* stream, int from, char* out, int size, int chunk) {
  FILE mine = *stream;
  mine.pos = from;
  int done = 0;
  while (done < size) {
    int want = size - done < chunk ? size - done : chunk;
    int got = (int)fread(out + done, 1, (size_t)want, &mine);
    if (got != want) return done;
    done += got;
  }
  return done;
}

FILE* open_member(const char* path) { return fopen(path, "r"); }

/* Reads size bytes of path into out, in chunks of at most chunk bytes. The bytes read, or -1
   when path cannot be opened. */
int read_member(const char* path, char* out, int size, int chunk) {
  FILE* member = fopen(path, "r");
  return member ? read_range(member, 0, out, size, chunk) : -1;
}

int main(void) { return 0; }
