/* echo: binds its streams to the console, asks for a line and says it back. */
#include <stdio.h>
#include <unistd.h>

int main(void) {
  stdin = fopen("/dev/console", "r");
  stdout = fopen("/dev/console", "w");
  if (!stdin || !stdout) return 1;
  printf("process %d listening; type a line: ", getpid());
  char line[128];
  if (fgets(line, sizeof line, stdin)) printf("you said: %s", line);
  else puts("no input");
  return 0;
}
