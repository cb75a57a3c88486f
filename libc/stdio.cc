#include <stdio.h>

#include <liballoc.h>
#include <rpc.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fsmsg.h"

// Drivers and tests read a stream as three 32-bit words.
static_assert(sizeof(FILE) == 12);
static_assert(offsetof(FILE, fs_pid) == 0);
static_assert(offsetof(FILE, fs_data) == 4);
static_assert(offsetof(FILE, pos) == 8);

// Positions wrap like the 32-bit field the protocol carries them in.
static int32_t moved(int32_t pos, int32_t by) { return (int32_t)((uint32_t)pos + (uint32_t)by); }

// Sends an encoded request and frees it. The reply, or null when the encoder ran out of heap
// (nothing is sent then) or when nobody could answer.
static char* send(pid_t pid, const char* name, serdes_state* request) {
  if (!request->buf) return nullptr;
  char* reply = (char*)rpc_call(pid, (char*)name, request->buf, request->sizeorpos);
  free(request->buf);
  return reply;
}

// The digits of n, most significant first, ending at end (which gets the terminator).
static char* decimal(unsigned int n, char* end) {
  *--end = 0;
  do {
    *--end = (char)('0' + n % 10);
    n /= 10;
  } while (n != 0);
  return end;
}

extern "C" {

FILE* stdin;
FILE* stdout;
FILE* stderr;

// The stream library's start-up hook: nothing to prepare, and stdin, stdout and stderr stay
// null until a program binds them.
void __stdio_init(void) {}

// Drivers know no modes: the mode is not sent.
FILE* fopen(const char* filename, const char*) {
  serdes_state request = {nullptr, 0};
  fsmsg_encode_vfs_open(&request, filename);
  char* reply = send(FSMSG_VFS_PID, "open", &request);
  if (!reply) return nullptr;
  serdes_state st;
  start_deserialize(reply, &st);
  fsmsg_vfs_open_reply r;
  fsmsg_decode_vfs_open_reply(&st, &r);
  rpc_deallocate_buf(reply, st.sizeorpos);
  if (r.error != 0) return nullptr;
  FILE* stream = (FILE*)malloc(sizeof(FILE));
  if (!stream) return nullptr;
  stream->fs_pid = r.pid;
  stream->fs_data = r.file;
  stream->pos = 0;
  return stream;
}

size_t fread(void* buffer_ptr, size_t size, size_t count, FILE* stream) {
  size_t asked = size * count;
  serdes_state request = {nullptr, 0};
  fsmsg_encode_read(&request, stream->fs_data, (int32_t)asked, stream->pos);
  char* reply = send(stream->fs_pid, "read", &request);
  if (!reply) return 0;
  serdes_state st;
  start_deserialize(reply, &st);
  int32_t got = deserialize_int(&st);
  // A count that is not positive announces no bytes: nothing follows it to copy or release.
  const void* data = fsmsg_get_bytes(&st, got);
  if (data) memcpy(buffer_ptr, data, (size_t)got < asked ? (size_t)got : asked);
  rpc_deallocate_buf(reply, st.sizeorpos);
  if (got > 0) stream->pos = moved(stream->pos, got);
  return (size_t)got;
}

// A write of 2^31 bytes or more has no size the request's signed field can carry: nothing is
// sent, and nothing was written. So too where size times count wraps past 32 bits, which would
// otherwise send fewer bytes than asked as if they were all.
size_t fwrite(const void* buffer_ptr, size_t size, size_t count, FILE* stream) {
  size_t total;
  if (__builtin_mul_overflow(size, count, &total) || total > (size_t)INT32_MAX) return 0;
  serdes_state request = {nullptr, 0};
  fsmsg_encode_write(&request, stream->fs_data, (int32_t)total, stream->pos, buffer_ptr);
  char* reply = send(stream->fs_pid, "write", &request);
  if (!reply) return 0;
  serdes_state st;
  start_deserialize(reply, &st);
  int32_t took = deserialize_int(&st);
  rpc_deallocate_buf(reply, st.sizeorpos);
  stream->pos = moved(stream->pos, took);
  return (size_t)took;
}

int fseek(FILE* stream, long offset, int origin) {
  if (origin == SEEK_CUR) stream->pos = moved(stream->pos, (int32_t)offset);
  else if (origin == SEEK_SET) stream->pos = (int32_t)offset;
  return 0;
}

void register_fs(const char* name, pid_t pid) {
  serdes_state request = {nullptr, 0};
  fsmsg_encode_register_fs(&request, name, pid);
  // The server chooses what it answers; none of it is read.
  if (char* reply = send(FSMSG_VFS_PID, "register_fs", &request)) rpc_deallocate_buf(reply, 0);
}

int mount(const char* file, const char* type, const char* path) {
  serdes_state request = {nullptr, 0};
  fsmsg_encode_vfs_mount(&request, type, file, path);
  char* reply = send(FSMSG_VFS_PID, "mount", &request);
  if (!reply) return -1;
  serdes_state st;
  start_deserialize(reply, &st);
  int error = deserialize_int(&st);
  rpc_deallocate_buf(reply, st.sizeorpos);
  return error;
}

int fputs(const char* s, FILE* stream) { return fwrite(s, strlen(s), 1, stream) == 0 ? -1 : 0; }

int puts(const char* s) {
  if (!stdout) return -1;
  size_t len = strlen(s);
  char* line = (char*)malloc(len + 2);
  if (!line) return -1;
  strcpy(line, s);
  line[len] = '\n';
  line[len + 1] = 0;
  int result = fputs(line, stdout);
  free(line);
  return result;
}

int fputc(int c, FILE* stream) {
  char s[2] = {(char)c, 0};
  return fputs(s, stream) == -1 ? -1 : (unsigned char)c;
}
int putc(int c, FILE* stream) __attribute__((alias("fputc")));

char* fgets(char* str, int count, FILE* stream) {
  if (count < 1) return nullptr;
  int32_t start = stream->pos;
  size_t asked = (size_t)count - 1;
  int32_t got = (int32_t)fread(str, 1, asked, stream);
  if (got <= 0) return nullptr;
  // Only what fread copied is looked at, whatever count the driver claimed.
  size_t copied = (size_t)got < asked ? (size_t)got : asked;
  for (size_t k = 0; k < copied; k++) {
    if (str[k] == '\n') {
      str[k + 1] = 0;
      stream->pos = moved(start, (int32_t)(k + 1));  // what follows the newline comes again
      return str;
    }
  }
  str[copied] = 0;
  return str;
}

char* gets(char* s) { return stdin ? fgets(s, INT32_MAX, stdin) : nullptr; }

int fgetc(FILE* stream) {
  char s[2];
  return fgets(s, 2, stream) ? (unsigned char)s[0] : -1;
}
int getc(FILE* stream) __attribute__((alias("fgetc")));

int vfprintf(FILE* stream, const char* format, va_list arg) {
  char text[11];  // "0x" and eight digits, or ten decimal digits, and the terminator
  for (const char* f = format; *f; f++) {
    if (*f != '%') {
      fputc(*f, stream);
      continue;
    }
    if (!*++f) break;
    int result = 0;
    switch (*f) {
      case 'c': result = fputc(va_arg(arg, int), stream); break;
      case 'd': {
        int n = va_arg(arg, int);
        if (n < 0) fputc('-', stream);
        // Unsigned, the most negative value still has a magnitude.
        result = fputs(decimal(n < 0 ? 0u - (unsigned int)n : (unsigned int)n, text + sizeof text), stream);
        break;
      }
      case 's': result = fputs(va_arg(arg, const char*), stream); break;
      case 'x':
        hex_to_ascii(va_arg(arg, unsigned int), text);
        result = fputs(text, stream);
        break;
    }
    if (result == -1) return -1;
  }
  return 1;
}

int fprintf(FILE* stream, const char* format, ...) {
  va_list arg;
  va_start(arg, format);
  int result = vfprintf(stream, format, arg);
  va_end(arg);
  return result == -1 ? -1 : (int)strlen(format);
}

int printf(const char* format, ...) {
  if (!stdout) return -1;
  va_list arg;
  va_start(arg, format);
  int result = vfprintf(stdout, format, arg);
  va_end(arg);
  return result == -1 ? -1 : (int)strlen(format);
}
}
