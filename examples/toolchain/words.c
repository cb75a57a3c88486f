/*
 * Counts a line's words in one pass.
 */
#include "words.h"

int count_words(const char* line) {
  int words = 0;
  int in_word = 0;
  for (; *line; line++) {
    int space = *line == ' ' || *line == '\n';
    /* Only a word's first character counts: "ab c" gives 2. */
    if (!space && !in_word) words++;
    in_word = !space;
  }
  return words;
}
