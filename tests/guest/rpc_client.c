/* A client for the RPC tests: sends a patterned request and checks the echo. */
#include <rpc.h>

pid_t server_pid;
unsigned char* last_reply;
int mismatches = -1;

static unsigned char request[8192];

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

/* A call whose request is as long as the caller says, mapped or not. */
int call_claiming(unsigned size) { return rpc_call(server_pid, "echo", request, size) != 0; }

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
