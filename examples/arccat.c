/* arccat: prints archive members served by arcvol. It mounts /dev/disk0 with type "arcvol" at
   /mnt and then reads its requests from the console, one per line:
       SIZE PATH
   where PATH holds a newline as \n and a backslash as \\; for each it opens PATH (a member under /mnt, or under a mount
   of another disk the host made) and copies SIZE bytes of it to the console in chunks. The size comes with the request
   because the file-system protocol carries none: a member reads on past its end into whatever the archive holds next. A
   name arcvol does not find is named on /dev/stderr, and the exit status is then 1; the other requests are served all
   the same. */
#include <liballoc.h>
#include <stdio.h>
#include <tasking.h>

enum { CHUNK = 64 * 1024, LINE = 256 };

static char chunk[CHUNK];

/* The decimal number at *text; moves *text past it and the one space after it. -1 when there
   is no number there. */
static long long take_size(char** text) {
  char* p = *text;
  long long n = -1;
  for (; *p >= '0' && *p <= '9'; p++) n = (n < 0 ? 0 : n * 10) + (*p - '0');
  if (n < 0 || *p != ' ') return -1;
  *text = p + 1;
  return n;
}

/* Undoes the line's escapes in place: \n is a newline, \\ a backslash. 0 at a backslash that
   begins neither. */
static int unescape(char* path) {
  char* to = path;
  for (char* p = path; *p; p++) {
    if (*p == '\\') {
      p++;
      if (*p != 'n' && *p != '\\') return 0;
      *to++ = *p == 'n' ? '\n' : '\\';
    } else {
      *to++ = *p;
    }
  }
  *to = 0;
  return 1;
}

/* One request line of the console into line: fgets hands back what one read brings, and the
   console's reads may end within a line. 0 at the end of the input. */
static int read_line(char* line) {
  int len = 0;
  while (len < LINE - 1 && fgets(line + len, LINE - len, stdin)) {
    int had = len;
    while (line[len]) len++;
    if (len == had || line[len - 1] == '\n') break;
  }
  return len > 0;
}

static int print_member(const char* path, long long size) {
  FILE* member = fopen(path, "r");
  if (!member) {
    fprintf(stderr, "arccat: %s: not in the archive\n", path);
    return 1;
  }
  while (size > 0) {
    size_t n = size < CHUNK ? (size_t)size : CHUNK;
    fread(chunk, 1, n, member);
    if (fwrite(chunk, 1, n, stdout) != n) {
      fprintf(stderr, "arccat: %s: the console took less than was written\n", path);
      exit(2);
    }
    size -= (long long)n;
  }
  /* The library has no close: the stream is fopen's heap block, given back here. Kept, one for
     each member, they leave no run of the heap free for the next 64 KiB write request, and a
     cat of tens of thousands of members fills the heap. */
  free(member);
  return 0;
}

int main(void) {
  stdin = fopen("/dev/console", "r");
  stdout = fopen("/dev/console", "w");
  stderr = fopen("/dev/stderr", "w");
  if (!stdin || !stdout || !stderr) exit(2);
  if (mount("/dev/disk0", "arcvol", "/mnt") != 0) {
    fprintf(stderr, "arccat: /dev/disk0 cannot be mounted as an archive\n");
    exit(2);
  }
  int status = 0;
  char line[LINE];
  while (read_line(line)) {
    char* name = line;
    long long size = take_size(&name);
    int end = 0;
    while (name[end] && name[end] != '\n') end++;
    int whole = name[end] == '\n';
    name[end] = 0;
    if (size < 0 || !whole || !unescape(name)) {
      fprintf(stderr, "arccat: a request is SIZE PATH on a line of its own\n");
      exit(2);
    }
    status |= print_member(name, size);
  }
  exit(status);
}
