/* A server for the RPC tests. Requests start with a 4-byte length of what follows. */
#include <pthread.h>
#include <rpc.h>

static unsigned char reply[8192];

/* Answers with the request bytes themselves, from the handler's own stack so that handlers
   running at once do not share a reply; one too large for the stack goes back from where the
   request lies. */
static unsigned answer_with_request(void* buf) {
  unsigned char out[8192];
  unsigned char* in = buf;
  unsigned size = 4 + *(unsigned*)in;
  if (size > sizeof out) {
    rpc_return(in, size);
    return size;
  }
  for (unsigned i = 0; i < size; ++i) out[i] = in[i];
  rpc_return(out, size);
  return size;
}

static void echo(void* buf) {
  rpc_deallocate_buf(buf, answer_with_request(buf));
  pthread_exit(0);
}

/* Reads one byte past the end of its request. */
static void overread(void* buf) {
  unsigned char* in = buf;
  volatile unsigned char past = in[4 + *(unsigned*)in];
  reply[0] = past;
  rpc_return(reply, 1);
  pthread_exit(0);
}

/* Requests that "keep" answered and never released, in the order they came, for the host to
   find them. */
void* kept[16];
unsigned kept_count;

/* Answers and never releases its request. */
static void keep(void* buf) {
  if (kept_count < 16) kept[kept_count++] = buf;
  answer_with_request(buf);
  pthread_exit(0);
}

/* Calls "echo" at pid with the first length bytes of a pattern and keeps the reply, so that
   this process holds replies as well as requests. */
void* call_and_keep(pid_t pid, unsigned length) {
  static char echo_name[] = "echo";
  for (unsigned i = 0; i < length; ++i) reply[i] = (unsigned char)(i * 5 + 1);
  return rpc_call(pid, echo_name, reply, length);
}

/* One byte at p, for the host to read through the guest. */
unsigned peek(const volatile unsigned char* p) { return *p; }

/* Answers and returns instead of ending its thread. */
static void just_return(void* buf) {
  rpc_return(reply, 4);
  rpc_deallocate_buf(buf, 4);
}

/* Ends without answering. */
static void no_answer(void* buf) {
  rpc_deallocate_buf(buf, 4 + *(unsigned*)buf);
  pthread_exit(0);
}

/* Releases memory the kernel never placed. */
static void release_own(void* buf) {
  rpc_deallocate_buf(buf, 4 + *(unsigned*)buf);
  rpc_deallocate_buf(reply, 4);
  rpc_return(reply, 4);
  pthread_exit(0);
}

int main(void) {
  rpc_register_func("echo", echo);
  rpc_register_func("overread", overread);
  rpc_register_func("keep", keep);
  rpc_register_func("just_return", just_return);
  rpc_register_func("release_own", release_own);
  rpc_register_func("no_answer", no_answer);
  rpc_mark_as_init();
  return 0;
}
