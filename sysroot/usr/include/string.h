#ifndef _STRING_H
#define _STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Memory and string primitives, number-to-text converters, two in-place editors and a
   tokenizer. Everything here works one byte at a time, checks no pointer and no buffer size,
   takes no lock and makes no kernel call; the room each routine needs is the caller's to
   provide and is stated with it. char is a signed 8-bit type. */

/* Copies len bytes from index 0 upward; overlapping ranges are not handled. len 0 writes
   nothing. Returns dest_ptr. */
void* memcpy(void* dest_ptr, const void* source_ptr, size_t len);

/* Stores the low 8 bits of val into len bytes. len 0 writes nothing. Returns dest_ptr. */
void* memset(void* dest_ptr, int val, size_t len);

/* 0 when equal, else the first unequal bytes subtracted as signed values (s1's minus s2's),
   -255 to 255. Bytes 0x80 to 0xFF therefore sort below 0x00 to 0x7F, the terminator
   included: strcmp("", "\x80") is 128. */
int strcmp(const char* s1, const char* s2);

/* The number of bytes before the terminator. */
size_t strlen(const char* str);

/* dest needs strlen(src) + 1 bytes. Measures src again before every byte, so it costs the
   square of the length. Returns dest. */
char* strcpy(char* dest, const char* src);

/* Reverses str in place and returns it; an empty or one-byte string is left as it is. */
char* strrev(char* str);

/* The decimal text of n, with a leading '-' for negative values; str needs 12 bytes
   ("-2147483648" and the terminator). */
void int_to_ascii(int n, char* str);

/* "0x" and 1 to 8 lower-case hexadecimal digits without leading zeros; str needs 11 bytes. */
void hex_to_ascii(unsigned int n, char* str);

/* Adds the byte n at the end of s and terminates it again; s needs one byte more than it
   occupies now, terminator included (that byte is written even when n is 0, which leaves the
   string as it was). */
void append(char* s, char n);

/* Drops the last byte of s. An empty string is left as it is and nothing is written. */
void backspace(char* s);

/* Splits a string at any byte of delim, one token per call. A non-null str starts a new split
   (dropping any earlier one); a null str goes on with the string given before, which must
   stay in place and unchanged meanwhile. Delimiters are neither merged nor skipped: adjacent,
   leading and trailing delimiters give empty tokens, and the end of the string ends the last
   token. The source is never written; each token is a new heap block of 32, 64, 96... bytes
   that the caller releases with free.
   Returns null when no string has been given yet, when the split is used up, and when the
   heap cannot supply or grow a token block. In the last case nothing stays allocated and the
   split stands where the token began, so the same token comes again on the next call.
   One split for the whole process, unguarded: threads must not split at the same time. */
char* strtok(const char* str, const char* delim);

#ifdef __cplusplus
}
#endif

#endif
