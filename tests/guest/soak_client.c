/* A client of the soak run: opens random members of the mounted archives and reads random
   spans of them, checking every byte against the pattern the host wrote them with. The host
   fills the member table and the seed before it starts the process, and reads the counters
   after it ends. */
#include <stdint.h>
#include <stdio.h>

enum { MAX_MEMBERS = 512, CHUNK = 16384 };

struct soak_member {
  char path[120]; /* "/mntK/NAME" */
  uint32_t size;
  uint32_t id; /* seeds its bytes */
};

struct soak_member members[MAX_MEMBERS];
uint32_t member_count;
uint32_t seed = 1;
uint32_t requests;
/* What came of it. */
uint32_t opens, reads, bytes_checked, mismatches, failures;

/* The byte at offset i of member id, as the host wrote it. */
static uint8_t pattern(uint32_t id, uint32_t i) { return (uint8_t)((i * 131u + id * 29u) ^ (i >> 9) ^ (id >> 3)); }

static uint32_t next_random(void) {
  seed ^= seed << 13;
  seed ^= seed >> 17;
  seed ^= seed << 5;
  return seed;
}

static uint8_t chunk[CHUNK];

int main(void) {
  FILE* open_member = 0;
  struct soak_member* m = 0;
  for (uint32_t r = 0; r < requests && member_count; r++) {
    if (!open_member || next_random() % 4 == 0) {
      m = &members[next_random() % member_count];
      open_member = fopen(m->path, "r");
      opens++;
      if (!open_member) {
        failures++;
        continue;
      }
    }
    uint32_t pos = m->size ? next_random() % m->size : 0;
    uint32_t size = next_random() % (CHUNK + 1);
    if (size > m->size - pos) size = m->size - pos;
    fseek(open_member, (long)pos, SEEK_SET);
    if (fread(chunk, 1, size, open_member) != size) failures++;
    reads++;
    for (uint32_t i = 0; i < size; i++) mismatches += chunk[i] != pattern(m->id, pos + i);
    bytes_checked += size;
  }
  return 0;
}
