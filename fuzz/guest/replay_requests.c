/* replay_requests: sends arcvol the requests a fuzz target sent it, byte for byte, in order,
   so that a crash the fuzzer found runs again under gdb. /dev/disk1 holds them, as the
   target wrote them after the crash (the archive they are about is /dev/disk0):
       u32 arcvol's pid, u32 the number of requests, then for each
       u32 the length of its name, the name, u32 the size of its bytes, the bytes
   all little-endian. Each reply is left where it came, as the target leaves it. */
#include <rpc.h>
#include <stdio.h>

enum { ROOM = 1 << 20, NAME = 64 };

static unsigned char log_bytes[ROOM];

static unsigned long word(const unsigned char* at) {
  return at[0] | (unsigned long)at[1] << 8 | (unsigned long)at[2] << 16 | (unsigned long)at[3] << 24;
}

int main(void) {
  FILE* in = fopen("/dev/disk1", "r");
  if (!in) return 2;
  size_t size = 0;
  for (size_t n; size < ROOM && (n = fread(log_bytes + size, 1, ROOM - size, in)) > 0;) size += n;
  if (size < 8) return 2;
  pid_t arcvol = (pid_t)word(log_bytes);
  unsigned long count = word(log_bytes + 4);
  size_t at = 8;
  for (unsigned long i = 0; i < count; i++) {
    if (size - at < 4) return 2;
    unsigned long length = word(log_bytes + at);
    if (length >= NAME || size - at - 4 < length + 4) return 2;
    char name[NAME];
    for (unsigned long j = 0; j < length; j++) name[j] = (char)log_bytes[at + 4 + j];
    name[length] = 0;
    at += 4 + length;
    unsigned long bytes = word(log_bytes + at);
    if (size - at - 4 < bytes) return 2;
    rpc_call(arcvol, name, log_bytes + at + 4, bytes);
    at += 4 + bytes;
  }
  return 0;
}
