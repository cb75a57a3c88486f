/* Guest code that tries to reach the host kernel or the host's own state, and the kernel calls
 * that must still work after it. Each system call asks for exit_group(3): if one ever got
 * through, the process would end with status 3 instead of being stopped. */
#include <stdint.h>

int int80_exit(void) {
  __asm__ volatile("int $0x80" ::"a"(252), "b"(3));
  return 0;
}

int sysenter_exit(void) {
  __asm__ volatile("sysenter" ::"a"(252), "b"(3) : "ecx", "edx", "memory");
  return 0;
}

int syscall_exit(void) {
  __asm__ volatile("syscall" ::"a"(252), "b"(3) : "ecx", "edx", "memory");
  return 0;
}

/* A far jump to the host's 64-bit code selector, then exit(3) as an x86-64 system call. */
int long_mode_exit(void) {
  __asm__ volatile(
      "ljmp $0x33, $1f\n"
      "1:\n"
      ".byte 0xBF, 3, 0, 0, 0\n"  /* mov $3, %edi */
      ".byte 0xB8, 60, 0, 0, 0\n" /* mov $60, %eax */
      ".byte 0x0F, 0x05\n"        /* syscall */
      ::
          : "memory");
  return 0;
}

int unknown_kernel_call(void) {
  __asm__ volatile("int $0x50" ::"a"(99) : "memory");
  return 0;
}

/* A store far from anything mapped. */
int wild_store(void) {
  *(volatile uint32_t*)0x6A5B4C3C = 7;
  return 0;
}

/* FS and GS loaded with the data selector, then a kernel call (getpid) whose answer comes
 * back. */
int segments_then_getpid(void) {
  uint32_t pid;
  __asm__ volatile(
      "mov $0x23, %%ecx\n"
      "mov %%ecx, %%fs\n"
      "mov %%ecx, %%gs\n"
      "int $0x50\n"
      : "=b"(pid)
      : "a"(6)
      : "ecx", "memory");
  return (int)pid;
}

/* The alignment-check and direction flags set across a kernel call (getpid): the host code
 * that serves the trap must not run with them. */
int flags_then_getpid(void) {
  uint32_t pid;
  __asm__ volatile(
      "pushf\n"
      "orl $0x40400, (%%esp)\n"
      "popf\n"
      "int $0x50\n"
      "pushf\n"
      "andl $~0x40400, (%%esp)\n"
      "popf\n"
      : "=b"(pid)
      : "a"(6)
      : "memory", "cc");
  return (int)pid;
}

int answer(void) { return 42; }

int spin(void) {
  for (;;) __asm__ volatile("");
}

int main(void) { return answer(); }
