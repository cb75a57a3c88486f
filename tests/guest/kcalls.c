/* Every kernel-call wrapper, kept in the image so the host can call each one directly, and a
   program whose main returns 7. */
#include <dbg.h>
#include <memory.h>
#include <pthread.h>
#include <rpc.h>
#include <tasking.h>
#include <unistd.h>

void* const wrappers[] = {
    (void*)create_proc,
    (void*)yield,
    (void*)block_thread,
    (void*)unblock_thread,
    (void*)exit,
    (void*)getpid,
    (void*)alloc_memory,
    (void*)alloc_memory_virt,
    (void*)map_phys,
    (void*)new_address_space,
    (void*)copy_data,
    (void*)put_data,
    (void*)serial_print,
    (void*)pthread_create,
    (void*)rpc_call,
    (void*)rpc_register_func,
    (void*)rpc_deallocate_buf,
    (void*)rpc_return,
    (void*)pthread_exit,
    (void*)check_proc_exists,
    (void*)rpc_mark_as_init,
    (void*)rpc_is_init,
};

int main(void) { return 7; }
