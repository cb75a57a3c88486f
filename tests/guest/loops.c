/* Loops for the machine's benchmark: pure computation, loads, and a byte copy (one store
   each). */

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

int main(void) { return 0; }
