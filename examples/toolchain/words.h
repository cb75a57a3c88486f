/* Words of a line, in C: shared with the C++ part of the program. */
#ifndef WORDS_H
#define WORDS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The number of words (runs of characters other than spaces and newlines) in line. */
int count_words(const char* line);

#ifdef __cplusplus
}
#endif

#endif
