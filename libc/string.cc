#include <stdint.h>
#include <string.h>

#include <liballoc.h>

extern "C" {

// The tokenizer's one split for the whole process. C++ would give these file statics mangled
// symbol names; the labels keep the plain ones that debuggers and tests look them up by.
static const char* strtok_str __asm__("strtok_str");
static size_t strtok_index __asm__("strtok_index");

// The string instructions with the direction flag clear are the byte loops themselves: one byte
// at a time from index 0 upward, each byte read after the store before it, so a copy into an
// overlap runs through as the loop does; and the processor runs them at memory speed. The flag
// is cleared here rather than trusted to the caller.
//
// All but where the destination lies 1 to 31 bytes past the source within a page's offsets:
// there a processor may take rep movsb a byte at a time, as a copy that overlaps so must be (an
// AMD EPYC here copied 64 KiB in 22 µs instead of 1.4; a reply's 4-byte count before its bytes
// puts them there). Ascending 4-byte words leave the byte loop's bytes wherever the destination
// lies at least 4 bytes past the source or anywhere before it, and take 6.5 µs there.
void* memcpy(void* dest_ptr, const void* source_ptr, size_t len) {
  void* dest = dest_ptr;
  uint32_t past = (uint32_t)(uintptr_t)dest_ptr - (uint32_t)(uintptr_t)source_ptr;
  size_t words = (past & 4095) - 1 < 31 && past >= 4 ? len / 4 : 0;
  size_t bytes = len - 4 * words;
  __asm__ volatile("cld\n\trep movsl\n\tmovl %[bytes], %%ecx\n\trep movsb"
                   : "+D"(dest), "+S"(source_ptr), "+c"(words)
                   : [bytes] "r"(bytes)
                   : "memory", "cc");
  return dest_ptr;
}

void* memset(void* dest_ptr, int val, size_t len) {
  void* dest = dest_ptr;
  __asm__ volatile("cld\n\trep stosb" : "+D"(dest), "+c"(len) : "a"(val) : "memory", "cc");
  return dest_ptr;
}

size_t strlen(const char* str) {
  size_t len = 0;
  while (str[len] != 0) len++;
  return len;
}

// Bytes compare as signed values, so anything from 0x80 up sorts below plain ASCII.
int strcmp(const char* s1, const char* s2) {
  size_t i = 0;
  while (s1[i] == s2[i]) {
    if (s1[i] == 0) return 0;
    i++;
  }
  return (int)(signed char)s1[i] - (int)(signed char)s2[i];
}

char* strcpy(char* dest, const char* src) {
  size_t i;
  for (i = 0; i < strlen(src); i++) dest[i] = src[i];
  dest[i] = 0;
  return dest;
}

char* strrev(char* str) {
  // j is signed so that an empty string (j = -1) never enters the loop.
  for (int i = 0, j = (int)strlen(str) - 1; i < j; i++, j--) {
    char c = str[i];
    str[i] = str[j];
    str[j] = c;
  }
  return str;
}

void int_to_ascii(int n, char* str) {
  bool negative = n < 0;
  // The magnitude is taken unsigned, where -2147483648 still has one.
  unsigned int magnitude = negative ? 0u - (unsigned int)n : (unsigned int)n;
  int i = 0;
  do {
    str[i++] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) str[i++] = '-';
  str[i] = 0;
  strrev(str);
}

static char hex_digit(unsigned int nibble) { return (char)(nibble < 10 ? '0' + nibble : 'a' + nibble - 10); }

void hex_to_ascii(unsigned int n, char* str) {
  str[0] = 0;
  append(str, '0');
  append(str, 'x');
  bool leading = true;
  for (int shift = 28; shift > 0; shift -= 4) {
    unsigned int nibble = (n >> shift) & 0xF;
    if (leading && nibble == 0) continue;
    leading = false;
    append(str, hex_digit(nibble));
  }
  // The lowest digit always comes, so 0 reads "0x0".
  append(str, hex_digit(n & 0xF));
}

void append(char* s, char n) {
  size_t len = strlen(s);
  s[len] = n;
  s[len + 1] = 0;
}

void backspace(char* s) {
  size_t len = strlen(s);
  if (len > 0) s[len - 1] = 0;
}

// 1 while the byte at strtok_index belongs to the current token; the terminator ends a token
// whatever delim holds.
static char strtok_delim_check(const char* delim) {
  char c = strtok_str[strtok_index];
  if (c == 0) return 0;
  for (size_t i = 0; delim[i] != 0; i++)
    if (c == delim[i]) return 0;
  return 1;
}

char* strtok(const char* str, const char* delim) {
  if (str) {
    strtok_str = str;
    strtok_index = 0;
  }
  if (!strtok_str) return nullptr;
  // An index equal to the length still yields the empty last token.
  if (strtok_index > strlen(strtok_str)) return nullptr;

  size_t start = strtok_index;
  size_t capacity = 32;
  char* token = (char*)malloc(capacity);
  if (!token) return nullptr;
  token[0] = 0;
  while (strtok_delim_check(delim)) {
    // append needs room for the byte and a new terminator.
    if (strlen(token) + 1 == capacity) {
      char* grown = (char*)realloc(token, capacity + 32);
      if (!grown) {
        free(token);
        strtok_index = start;
        return nullptr;
      }
      token = grown;
      capacity += 32;
    }
    append(token, strtok_str[strtok_index]);
    strtok_index++;
  }
  strtok_index++;  // over the delimiter or the terminator that ended the token
  return token;
}
}
