/* Two threads reading members of the archive at /dev/disk0 at the same time, so that arcvol
   serves two "read" requests at once. */
#include <pthread.h>
#include <stdio.h>

static FILE* files[2];
static char bytes[2][64];

static void* read_member(void* index) {
  int i = (int)index;
  fread(bytes[i], 1, 8, files[i]);
  return 0;
}

int main(void) {
  if (mount("/dev/disk0", "arcvol", "/mnt") != 0) return 2;
  files[0] = fopen("/mnt/hello.txt", "r");
  files[1] = fopen("/mnt/docs/notes.txt", "r");
  if (!files[0] || !files[1]) return 3;
  pthread_t threads[2];
  for (int i = 0; i < 2; i++) pthread_create(&threads[i], 0, read_member, (void*)i);
  return 0;
}
