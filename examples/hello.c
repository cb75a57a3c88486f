/* The smallest program of the system: one line on the debug serial line. */
#include <dbg.h>

int main(void) {
  serial_print("hello from i386\n");
  return 0;
}
