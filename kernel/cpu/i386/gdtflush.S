// gdtflush: makes a freshly loaded global descriptor table take effect. The caller has
// loaded a table in which 0x08 is the kernel's 32-bit code segment and 0x10 its data
// segment, both at privilege 0 and both mapping the kernel at the same linear addresses as
// the segments they replace: the jump goes to code_upd's linked address, the return is a
// near one, and ESP is kept as it is across the load of SS.
// Clobbers EAX only, as cdecl allows.
	.text
	.globl	gdtflush
	.type	gdtflush, @function
gdtflush:
	// A far jump is the only way to reload CS without touching the stack.
	ljmp	$0x08, $code_upd
code_upd:
	movl	$0x10, %eax
	movw	%ax, %ds
	movw	%ax, %ss
	movw	%ax, %es
	movw	%ax, %fs
	movw	%ax, %gs
	// The jump pushed nothing: this returns to gdtflush's caller.
	ret
	.size	gdtflush, . - gdtflush
