/* A program that never ends. */
int main(void) {
  for (;;) __asm__ volatile("");
}
