/* Marks far apart in a long run, for reverse-continue across many checkpoints: two a few
   hundred thousand instructions apart, the others millions, about 20 million in all. */
int last;

__attribute__((noinline)) void mark(int n) { last = n; }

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
  mark(1);
  unsigned s = spin(600000);
  mark(2);
  s += spin(100000);
  mark(3);
  s += spin(20000);
  mark(4);
  s += spin(600001);
  return s == 0;
}
