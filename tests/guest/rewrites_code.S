# Code that rewrites an instruction of its own: what runs next must be what it wrote, not the
# engine's translation of what was there before.
	.section .rewritable, "awx", @progbits
	.globl	constant
constant:
	movl	$1, %eax
	ret

	.text
	.globl	set_constant
set_constant:			# set_constant(value): the immediate of constant's mov
	movl	4(%esp), %eax
	movl	%eax, constant + 1
	ret

	.globl	main
main:
	xorl	%eax, %eax
	ret
