/* A program to debug with gdb: a heap word stored by a function of its own, a stream opened
   through the VFS server (an rpc_call), and then a fault. */
#include <liballoc.h>
#include <stdio.h>

int* word;

__attribute__((noinline)) void prepare(void) {
  word = malloc(4 * sizeof *word);
  *word = 0;
}

__attribute__((noinline)) void store_answer(int* at) { *at = 42; }

__attribute__((noinline)) void crash(void) { *(volatile int*)0 = *word; }

int main(void) {
  prepare();
  store_answer(word);
  stdout = fopen("/dev/console", "w");
  fprintf(stdout, "answer %d\n", *word);
  crash();
  return 0;
}
