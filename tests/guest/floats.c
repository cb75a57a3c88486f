/* Doubles on the x87 unit: a double returned in st0 for gdb's view, and a division that
   only comes out right at the precision a process starts with. */
volatile double three = 3.0;

__attribute__((noinline)) double quarter_more(double x) { return x + 0.25; }

/* 1 when 1/3 and 2/3 come out as the nearest doubles, as at 53 bits or more. */
int divides_to_double_precision(void) {
  volatile double third = 1.0 / three, two_thirds = 2.0 / three;
  return third == 0x1.5555555555555p-2 && two_thirds == 0x1.5555555555555p-1;
}

/* 1 when the unit is as FNINIT leaves it: 64-bit precision, exceptions masked, all empty. */
int starts_as_after_fninit(void) {
  unsigned short env[14];
  __asm__ volatile("fnstenv %0" : "=m"(env));
  return env[0] == 0x37F && env[4] == 0xFFFF;
}

int main(void) {
  double r = quarter_more(three);
  return r == 3.25 && divides_to_double_precision() ? 0 : 1;
}
