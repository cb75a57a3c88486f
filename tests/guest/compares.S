# One compare of each kind a fuzzer is to see, and a subtraction it is not to see: each
# function does its one instruction on its argument and the word below, and returns.
	.data
	.globl	word
word:	.long	0

	.text
	.globl	cmp_word_with_imm32
cmp_word_with_imm32:		# four bytes of a header field against a constant
	cmpl	$0x7a702f61, word
	ret

	.globl	cmp_register_with_imm8
cmp_register_with_imm8:		# the immediate sign-extended
	movl	4(%esp), %eax
	cmpl	$-2, %eax
	ret

	.globl	cmp_low_byte
cmp_low_byte:			# a register's low byte: the other three are not compared
	movl	4(%esp), %eax
	cmpb	$0x61, %al
	ret

	.globl	cmp_half_word
cmp_half_word:
	cmpw	$0x2f61, word
	ret

	.globl	cmp_registers
cmp_registers:
	movl	4(%esp), %eax
	movl	word, %edx
	cmpl	%edx, %eax
	ret

	.globl	subtract
subtract:
	movl	4(%esp), %eax
	subl	$1, %eax
	ret

	.globl	main
main:
	xorl	%eax, %eax
	ret
