/* Calls on consecutive lines, one feeding the next, for reverse stepping: each line's callee
   returns into the middle of the line that called it. Also built for the host, so gdb's own
   record can be compared with the machine's history; nothing here needs the system. */
int total;

__attribute__((noinline)) int twice(int x) { return 2 * x; }

__attribute__((noinline)) void add(int x) {
  int before = total;
  total = before + x;
}

__attribute__((noinline)) int sum_of_twice(int a, int b) {
  int s = twice(a);
  s += twice(b);
  return s;
}

int main(void) {
  add(1);
  add(twice(2));
  add(sum_of_twice(3, 4));
  add(twice(total) + twice(5));
  add(total);
  return total == 0;
}
