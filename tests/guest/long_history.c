/* A long history before a few stores: about 30 million instructions of computation, then a
   word stored on consecutive lines, for the time of a reverse step with a watchpoint set. */
int word;

__attribute__((noinline)) unsigned spin(unsigned n) {
  unsigned x = 2463534242u, sum = 0;
  for (unsigned i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    sum += x ^ (sum >> 3);
  }
  return sum;
}

int main(void) {
  unsigned s = spin(2000000);
  word = (int)s;
  word += 1;
  word += 2;
  return word == 0;
}
