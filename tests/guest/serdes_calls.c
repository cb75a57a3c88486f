/* Carries the encoder, the decoder and the heap for tests that call them one by one. */
#include <liballoc.h>
#include <serdes.h>

void* const serdes_routines[] = {
    (void*)serialize_int,     (void*)serialize_ptr,   (void*)serialize_ary,
    (void*)start_deserialize, (void*)deserialize_int, (void*)deserialize_ptr,
    (void*)deserialize_ary,   (void*)malloc,          (void*)free,
};

int main(void) { return 0; }
