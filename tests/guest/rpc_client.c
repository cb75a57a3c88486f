/* A client for the RPC tests: sends a patterned request and checks the echo. */
#include <rpc.h>

pid_t server_pid;
unsigned char* last_reply;
int mismatches = -1;

/* Room for the largest echo a test sends: past the size from which the kernel streams a reply. */
static unsigned char request[4 + 70000];

static unsigned char pattern(unsigned i) { return (unsigned char)(i * 7 + 3); }

int call(char* name, unsigned length) {
  *(unsigned*)request = length;
  for (unsigned i = 0; i < length; ++i) request[4 + i] = pattern(i);
  last_reply = rpc_call(server_pid, name, request, 4 + length);
  if (!last_reply) return -1;
  mismatches = *(unsigned*)last_reply != length;
  for (unsigned i = 0; i < length; ++i) mismatches += last_reply[4 + i] != pattern(i);
  rpc_deallocate_buf(last_reply, 4 + length);
  return mismatches;
}

/* A call whose request is as long as the caller says, mapped or not: from a buffer of 8 KiB. */
static unsigned char claimed[8192];
int call_claiming(unsigned size) { return rpc_call(server_pid, "echo", claimed, size) != 0; }

/* times echo calls of length bytes patterned by tag, from this thread's own buffer; the
   number of replies that differed. */
int echo_loop(int times, unsigned length, unsigned tag) {
  unsigned char mine[4 + 512];
  int bad = 0;
  *(unsigned*)mine = length;
  for (int t = 0; t < times; ++t) {
    for (unsigned i = 0; i < length; ++i) mine[4 + i] = (unsigned char)(tag * 31 + t + i);
    unsigned char* r = rpc_call(server_pid, "echo", mine, 4 + length);
    if (!r) return -1;
    for (unsigned i = 0; i < 4 + length; ++i) bad += r[i] != mine[i];
    rpc_deallocate_buf(r, 4 + length);
  }
  return bad;
}

/* Many small calls in a row, for the benchmark. */
int call_many(int times) {
  for (int i = 0; i < times; ++i) {
    *(unsigned*)request = 4;
    unsigned char* r = rpc_call(server_pid, "echo", request, 8);
    rpc_deallocate_buf(r, 8);
  }
  return 0;
}

int main(void) { return call("echo", 3000); }
