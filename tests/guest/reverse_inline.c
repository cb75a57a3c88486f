/* Reverse stepping over a callee inlined into its caller beside one that is not. Also built
   for the host; nothing here needs the system. */
int total;

static inline __attribute__((always_inline)) void bump(int x) {
  total += x;
  total *= 2;
}

__attribute__((noinline)) void add(int x) { total += x; }

int main(void) {
  add(1);
  bump(2);
  add(3);
  bump(4);
  add(5);
  return total == 0;
}
