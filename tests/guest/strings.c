/* Carries the string routines and the heap for tests that call them one by one. */
#include <liballoc.h>
#include <string.h>

void* const string_routines[] = {
    (void*)memcpy, (void*)memset, (void*)strcmp,       (void*)strlen,       (void*)strcpy,
    (void*)strrev, (void*)append, (void*)int_to_ascii, (void*)hex_to_ascii, (void*)backspace,
    (void*)strtok, (void*)malloc, (void*)free,
};

int main(void) { return 0; }
