# _start: the entry point of every program image. The exit status is 0 whatever main
# returns; exit ends this thread and the process serves its RPC handlers on.
	.text
	.globl	_start
	.type	_start, @function
_start:
	xorl	%ebp, %ebp
	call	__stdio_init
	call	main
	pushl	$0
	call	exit
	.size	_start, . - _start
