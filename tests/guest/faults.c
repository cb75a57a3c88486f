/* One way each for a program to fault, and a program that never ends. */
#include <memory.h>
#include <stdint.h>

volatile int zero;

int write_null(void) {
  *(volatile int*)0 = 1; /* mark: write_null */
  return 0;
}

int read_unmapped(void) { return *(volatile int*)0x70000000; }

int write_own_code(void) {
  *(volatile uint8_t*)(uintptr_t)write_own_code = 0xC3;
  return 0;
}

int divide_by_zero(void) { return 100 / zero; }

int invalid_instruction(void) {
  __asm__ volatile("ud2");
  return 0;
}

int privileged_instruction(void) {
  __asm__ volatile("movl %%eax, %%cr3" ::"a"(0));
  return 0;
}

int jump_to_nowhere(void) { return ((int (*)(void))0x50000000)(); }

int answer(void) { return 42; }

/* Faults two calls down, in code and outside it: backtraces. The marks name the lines the
   test looks for. */
__attribute__((noinline)) int through(int (*f)(void)) { return f() + 1; /* mark: through */ }

int write_null_below(void) { return through(write_null) + 1; /* mark: below */ }

int jump_below(void) { return through(jump_to_nowhere) + 1; /* mark: jump below */ }

/* A page of fresh memory, a store anywhere and a call anywhere: the host picks where. */
uint32_t fresh_page(void) { return (uint32_t)alloc_memory(1); }

int store_at(uint32_t at, uint32_t value) {
  *(volatile uint32_t*)at = value;
  return 0;
}

int call_at(uint32_t at) { return ((int (*)(void))at)(); }

int spin(void) {
  for (;;) __asm__ volatile("");
}

int main(void) { return write_null(); }
