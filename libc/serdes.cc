#include <serdes.h>

#include <liballoc.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

// Host tests and other address spaces read this record as two 32-bit words.
static_assert(sizeof(serdes_state) == 8);
static_assert(offsetof(serdes_state, buf) == 0);
static_assert(offsetof(serdes_state, sizeorpos) == 4);

// Makes room for len more bytes and returns where they go, or null once the encoder has
// failed. A failed encoder keeps no buffer and a nonzero count, so it cannot be mistaken for
// a fresh one and later fields cannot start a shorter message behind the sender's back.
static char* grow(serdes_state* state, size_t len) {
  if (!state->buf && state->sizeorpos != 0) return nullptr;
  if (len == 0) return nullptr;  // nothing to store, and the buffer already fits
  size_t size = state->sizeorpos + len;
  char* buf = size < len ? nullptr : (char*)realloc(state->buf, size);  // no wrapped sizes
  if (!buf) {
    free(state->buf);
    state->buf = nullptr;
    state->sizeorpos = 1;
    return nullptr;
  }
  state->buf = buf;
  char* at = buf + state->sizeorpos;
  state->sizeorpos = size;
  return at;
}

static void store32(char* at, uint32_t value) {
  for (int i = 0; i < 4; i++) at[i] = (char)(value >> (8 * i));
}

static uint32_t load32(const char* at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; i++) value |= (uint32_t)(uint8_t)at[i] << (8 * i);
  return value;
}

extern "C" {

void serialize_int(int num, serdes_state* state) {
  char* at = grow(state, 4);
  if (at) store32(at, (uint32_t)num);
}

void serialize_ptr(void* ptr, serdes_state* state) {
  char* at = grow(state, 4);
  if (at) store32(at, (uint32_t)(uintptr_t)ptr);
}

void serialize_ary(void* ary, size_t len, serdes_state* state) {
  char* at = grow(state, len);
  if (at) memcpy(at, ary, len);
}

void start_deserialize(char* buf, serdes_state* state) {
  state->buf = buf;
  state->sizeorpos = 0;
}

int deserialize_int(serdes_state* state) {
  uint32_t value = load32(state->buf + state->sizeorpos);
  state->sizeorpos += 4;
  return (int)value;
}

void* deserialize_ptr(serdes_state* state) {
  uint32_t value = load32(state->buf + state->sizeorpos);
  state->sizeorpos += 4;
  return (void*)(uintptr_t)value;
}

void* deserialize_ary(size_t len, serdes_state* state) {
  char* at = state->buf + state->sizeorpos;
  state->sizeorpos += len;
  return at;
}
}
