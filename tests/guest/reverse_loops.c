/* Loops for reverse stepping: a call in a counted loop's body and in its condition, and a loop
   whose body is one line. Also built for the host; nothing here needs the system. */
int total;

__attribute__((noinline)) void add(int x) { total += x; }

__attribute__((noinline)) int below(int i, int n) { return i < n; }

int main(void) {
  for (int i = 0; i < 3; ++i) {
    add(i);
    add(10 * i);
  }
  int j = 0;
  while (below(j, 2)) j++;
  for (int k = 0; k < 4; ++k) total += k;
  add(j);
  return total == 0;
}
