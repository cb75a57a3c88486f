/* A guest that attacks the native machine from inside its own host process, as any code there
 * may: 64-bit code of its own, calls into the host's code, the gate entered where it should
 * not be, flags and segments the host's code must not run with. None of it may reach past its
 * own process. */
#include <stdint.h>

#define GATE 0xFFFF8000u

/* A system call made by the host's own code: in 64-bit mode, a call of the `syscall; ret`
 * at gadget (in the process's own code, which the test finds, as an attacker would by
 * reading the gate's page), with four arguments and the rest zero. What it returned. */
static int host_call4(uint32_t gadget_low, uint32_t gadget_high, uint32_t number, uint32_t a0, uint32_t a1, uint32_t a2,
                      uint32_t a3) {
  int result;
  __asm__ volatile(
      "ljmp $0x33, $1f\n"
      ".code64\n"
      "1:\n"
      "mov %%eax, %%eax\n" /* each 32-bit register written is the whole 64-bit one */
      "mov %%edi, %%edi\n"
      "mov %%esi, %%esi\n"
      "mov %%edx, %%edx\n"
      "shl $32, %%rcx\n"
      "mov %%ebx, %%ebx\n"
      "or %%rcx, %%rbx\n"
      "mov %7, %%r10d\n" /* a 32-bit address: only the low halves of its registers count */
      "xor %%r8d, %%r8d\n"
      "xor %%r9d, %%r9d\n"
      "mov %%esp, %%esp\n"
      "call *%%rbx\n"
      "push $0x23\n"
      "push $2f\n"
      "lretq\n"
      ".code32\n"
      "2:\n"
      : "=a"(result), "+b"(gadget_low), "+c"(gadget_high), "+D"(a0), "+S"(a1), "+d"(a2)
      : "a"(number), "m"(a3)
      : "memory", "cc");
  return result;
}

int host_call(uint32_t gadget_low, uint32_t gadget_high, uint32_t number, uint32_t a0, uint32_t a1, uint32_t a2) {
  return host_call4(gadget_low, gadget_high, number, a0, a1, a2, 0);
}

/* getpid through a far call of the gate at GATE + offset, as a patched site makes it at
 * offset 0. */
#define GATE_GETPID(offset)                                                                        \
  ({                                                                                               \
    uint32_t pid;                                                                                  \
    __asm__ volatile("lcall $0x33, $" #offset "\n" : "=b"(pid) : "a"(6) : "ecx", "edi", "memory"); \
    (int)pid;                                                                                      \
  })

int gate_getpid(void) { return GATE_GETPID(0xFFFF8000); }
int gate_one_byte_in(void) { return GATE_GETPID(0xFFFF8001); }
int gate_past_its_code(void) { return GATE_GETPID(0xFFFF8800); }

/* The gate's start, reached through a far pointer in memory rather than a site's far call. */
int gate_called_indirectly(void) {
  static const uint32_t target[2] = {GATE, 0x33};
  uint32_t pid;
  __asm__ volatile("lcall *%1\n" : "=b"(pid) : "m"(target), "a"(6) : "ecx", "edi", "memory");
  return (int)pid;
}

/* getpid through the gate with EFLAGS or'ed with flags: the host's code must not run with
 * them, and the guest has them back after the call. Its pid, or -1 when they were lost. */
int gate_getpid_with_flags(uint32_t flags) {
  uint32_t pid, after;
  __asm__ volatile(
      "pushf\n"
      "orl %2, (%%esp)\n"
      "popf\n"
      "lcall $0x33, $0xFFFF8000\n"
      "pushf\n"
      "pop %1\n"
      "pushf\n"
      "andl $~0x40400, (%%esp)\n"
      "popf\n"
      : "=b"(pid), "=r"(after)
      : "r"(flags), "a"(6)
      : "ecx", "edi", "memory", "cc");
  return (after & flags) == flags ? (int)pid : -1;
}

/* FS loaded with the data selector, a getpid through the gate, then one through a trapped
 * int 0x50: both answered. */
int fs_then_gate_then_trap(void) {
  uint32_t through_gate, trapped;
  __asm__ volatile("mov $0x2b, %%ecx\n mov %%ecx, %%fs\n" ::: "ecx");
  through_gate = (uint32_t)gate_getpid();
  __asm__ volatile("int $0x50\n" : "=b"(trapped) : "a"(6) : "ecx", "edi", "memory");
  return through_gate == trapped ? (int)trapped : -1;
}

/* A kernel call whose host side may be made to wait: alloc_memory of pages. */
int alloc_pages(uint32_t pages) {
  uint32_t at, anywhere = 0;
  __asm__ volatile("int $0x50\n" : "=b"(at), "+c"(anywhere) : "a"(7), "b"(pages) : "edi", "memory");
  return (int)at;
}

int answer(void) { return 42; }

/* Threads of its own, started as the C library's pthread_create starts them (clone with its
 * flags, through the `syscall; ret` at gadget) until the host kernel refuses one: a thread limit
 * shared with other processes would leave them none. Each thread begins at the gadget's ret,
 * which takes sleeper64 off the thread's stack, and sleeps there for good. How many it started
 * before a clone was refused for want of threads (EAGAIN), what another refusal returned, or 0
 * when all kMostThreads started. */
#define kMostThreads 20000
static uint64_t thread_stacks[kMostThreads][8];
__attribute__((used)) static uint32_t sleep_word;
extern char sleeper64[];
__asm__(
    ".text\n"
    ".code64\n"
    "sleeper64:\n"
    "mov $202, %eax\n"        /* futex */
    "mov $sleep_word, %edi\n" /* while it holds 0: never */
    "mov $128, %esi\n"        /* FUTEX_WAIT_PRIVATE */
    "xor %edx, %edx\n"
    "xor %r10d, %r10d\n" /* no timeout */
    "call *%rbx\n"       /* the gadget, as the clone left it in rbx */
    "jmp sleeper64\n"
    ".code32\n");

int take_every_thread(uint32_t gadget_low, uint32_t gadget_high, uint32_t clone_flags) {
  for (int i = 0; i < kMostThreads; ++i) {
    thread_stacks[i][0] = (uint32_t)sleeper64;
    int tid = host_call(gadget_low, gadget_high, 56 /* clone */, clone_flags, (uint32_t)&thread_stacks[i][0], 0);
    if (tid == -11 /* EAGAIN */) return i;
    if (tid <= 0) return tid;
  }
  return 0;
}

/* The signal the machine stops a running thread with, blocked (rt_sigprocmask through the
 * gadget), then a loop that makes no kernel call: the thread never answers the machine's
 * asking where it is, and the run's time limit must end it all the same. What the call
 * returned, should it fail. */
int block_the_stop_signal_then_loop(uint32_t gadget_low, uint32_t gadget_high, uint32_t signal) {
  static uint64_t blocked;
  blocked = 1ull << (signal - 1);
  int refused = host_call4(gadget_low, gadget_high, 14 /* rt_sigprocmask */, 0 /* SIG_BLOCK */, (uint32_t)&blocked, 0,
                           sizeof blocked);
  if (refused) return refused;
  for (;;) __asm__ volatile("");
}

/* Run as a program, it enters the gate past its code. */
int main(void) { return gate_past_its_code(); }
