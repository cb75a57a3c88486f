/* Loops for the machine's benchmark: pure computation, loads, a byte and a word copy (one
   store each), nested calls (stores to the stack), and kernel calls. */
#include <unistd.h>

unsigned compute(unsigned n) {
  unsigned x = 2463534242u, sum = 0;
  for (unsigned i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    sum += x ^ (sum >> 3);
  }
  return sum;
}

/* Reads n words, round and round a buffer of size words: loads without stores. */
unsigned sum_words(const unsigned* buf, unsigned size, unsigned n) {
  unsigned sum = 0;
  for (unsigned i = 0; i < n; ++i) sum += buf[i % size] ^ i;
  return sum;
}

void copy_bytes(volatile unsigned char* dst, const volatile unsigned char* src, unsigned n) {
  for (unsigned i = 0; i < n; ++i) dst[i] = src[i];
}

void copy_words(volatile unsigned* dst, const volatile unsigned* src, unsigned n) {
  for (unsigned i = 0; i < n; ++i) dst[i] = src[i];
}

/* Its arguments, its return address and a saved register go on the stack at every level; the
   subtraction after the call keeps the compiler from turning it into a loop. */
__attribute__((noinline)) unsigned nest(unsigned depth, unsigned x) {
  if (depth == 0) return x ^ (x >> 7);
  return depth - nest(depth - 1, x * 5 + 1);
}

unsigned call_nests(unsigned n) {
  unsigned sum = 0;
  for (unsigned i = 0; i < n; ++i) sum += nest(8, i);
  return sum;
}

/* n kernel calls, each at one of the library's call sites. */
unsigned getpid_many(unsigned n) {
  unsigned sum = 0;
  for (unsigned i = 0; i < n; ++i) sum += (unsigned)getpid();
  return sum;
}

int main(void) { return 0; }
