#ifndef _SERDES_H
#define _SERDES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The encoder and decoder of every RPC message: fields laid end to end with no tags, no
   header and no gaps. An int and a ptr are 4 bytes, little-endian; an ary is its bytes
   alone. A string travels as an int counting its bytes with the terminator, then an ary of
   exactly that many bytes, terminator included. */
typedef struct serdes_state {
  char* buf;        /* encoding: the heap buffer so far, null before the first field;
                       decoding: the start of the message */
  size_t sizeorpos; /* encoding: bytes written so far; decoding: offset of the next field */
} serdes_state;

/* Encoding. Start from { NULL, 0 }. Each field grows buf with one realloc to exactly the size
   it needs and appends the field; the encoder owns buf and frees it with free once the
   message has been sent.
   When the heap cannot grow the buffer, the encoder frees what it had and is left failed:
   buf NULL and sizeorpos not 0, a state no working encoder is ever in. Every later field is
   then ignored, so a sender may encode a whole message and test once at the end: a message
   of at least one byte was built if and only if buf is not NULL. */
void serialize_int(int num, serdes_state* state);
void serialize_ptr(void* ptr, serdes_state* state);
/* len 0 adds nothing and leaves the heap alone. */
void serialize_ary(void* ary, size_t len, serdes_state* state);

/* Decoding. The message carries no size of its own, so these trust it: the receiver reads the
   fields it agreed on, in order, and must not ask for more than the message holds. A length
   decoded from the message is the sender's claim; check it (not negative, not past what the
   receiver knows of the message) before using it as a size. After decoding, sizeorpos is the
   number of bytes consumed, which is the size to give rpc_deallocate_buf. */
void start_deserialize(char* buf, serdes_state* state);
int deserialize_int(serdes_state* state);
void* deserialize_ptr(serdes_state* state);
/* A pointer to the next len bytes inside the message (no copy, and nothing is read); it is
   valid as long as the message is. */
void* deserialize_ary(size_t len, serdes_state* state);

#ifdef __cplusplus
}
#endif

#endif
