# RPC with no guest memory stores on the path, so that a round trip costs only the kernel:
# serve_pong registers the handler "ping"; ping_many(n) calls it n times.
	.data
name:	.asciz	"ping"
	.bss
	.globl	server_pid
server_pid:
	.long	0
request:
	.space	8
reply:
	.space	8

	.text
	.globl	ping_many
ping_many:
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	pushl	%ebp
	movl	20(%esp), %ebp
1:	movl	$15, %eax		# rpc_call(server_pid, "ping", request, 8)
	movl	server_pid, %ebx
	movl	$name, %ecx
	movl	$request, %edx
	movl	$8, %esi
	int	$0x50
	movl	$17, %eax		# rpc_deallocate_buf(reply, 8)
	movl	%edi, %ebx
	movl	$8, %ecx
	int	$0x50
	decl	%ebp
	jnz	1b
	popl	%ebp
	popl	%edi
	popl	%esi
	popl	%ebx
	ret

pong:
	movl	4(%esp), %esi
	movl	$18, %eax		# rpc_return(reply, 8)
	movl	$reply, %ebx
	movl	$8, %ecx
	int	$0x50
	movl	$17, %eax		# rpc_deallocate_buf(request, 8)
	movl	%esi, %ebx
	movl	$8, %ecx
	int	$0x50
	movl	$19, %eax		# pthread_exit
	int	$0x50

	.globl	serve_pong
serve_pong:
	pushl	%ebx
	movl	$16, %eax		# rpc_register_func("ping", pong)
	movl	$name, %ebx
	movl	$pong, %ecx
	int	$0x50
	movl	$21, %eax		# rpc_mark_as_init
	int	$0x50
	popl	%ebx
	ret

	.globl	main
main:
	xorl	%eax, %eax
	ret
