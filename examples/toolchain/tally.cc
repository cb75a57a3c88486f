// tally: reads lines from the console until its input ends and says how many lines and words
// it read and the longest line. C++ for the tally, C (words.c) for the counting. The program is
// freestanding, where main is a function like any other: crt0 calls it by its C name.
#include <stdio.h>
#include <string.h>

#include "words.h"

namespace {

template <typename T>
struct Most {
  T value{};
  void offer(T v) {
    if (v > value) value = v;
  }
};

struct Tally {
  int lines = 0, words = 0;
  Most<size_t> longest;
  void add(const char* line) {
    lines++;
    words += count_words(line);
    longest.offer(strlen(line));
  }
};

}  // namespace

extern "C" int main() {
  stdin = fopen("/dev/console", "r");
  stdout = fopen("/dev/console", "w");
  if (!stdin || !stdout) return 1;
  Tally tally;
  char line[256];
  while (fgets(line, sizeof line, stdin)) tally.add(line);
  printf("%d lines, %d words, the longest %d bytes\n", tally.lines, tally.words, (int)tally.longest.value);
  return 0;
}
