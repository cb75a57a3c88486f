// void cr3load_probe(uint32_t use_current, uint32_t value): calls load_page_directory with
// value, or with the value just read from CR3 when use_current is nonzero, between two
// snapshots of every register and flag. All general registers and some flags hold values
// of their own at the call, so that a register the routine touched shows.
//   cr3_probe_before, cr3_probe_after: snapshots (regs_snapshot.inc) around the call
//   cr3_probe_arg: the argument passed
//   cr3_probe_cr3_before, cr3_probe_cr3_after: CR3 before and after
#include "regs_snapshot.inc"

	.bss
	.p2align 2
	.globl	cr3_probe_before, cr3_probe_after, cr3_probe_arg
	.globl	cr3_probe_cr3_before, cr3_probe_cr3_after
cr3_probe_before:	.space 36
cr3_probe_after:	.space 36
cr3_probe_arg:		.space 4
cr3_probe_cr3_before:	.space 4
cr3_probe_cr3_after:	.space 4

	.text
	.globl	cr3load_probe
	.type	cr3load_probe, @function
cr3load_probe:
	pushl	%ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	movl	20(%esp), %ecx
	movl	24(%esp), %eax
	movl	%cr3, %edx
	movl	%edx, cr3_probe_cr3_before
	testl	%ecx, %ecx
	jz	1f
	movl	%edx, %eax
1:	movl	%eax, cr3_probe_arg

	// CF, ZF, PF and OF set; then patterns that mov leaves the flags alone for.
	movl	$0x80000000, %eax
	addl	%eax, %eax
	movl	$0xa1a1a1a1, %eax
	movl	$0xb2b2b2b2, %ebx
	movl	$0xc3c3c3c3, %ecx
	movl	$0xd4d4d4d4, %edx
	movl	$0xe5e5e5e5, %esi
	movl	$0xf6f6f6f6, %edi
	movl	$0x17171717, %ebp

	SNAPSHOT cr3_probe_before
	pushl	cr3_probe_arg
	call	load_page_directory
	leal	4(%esp), %esp
	SNAPSHOT cr3_probe_after

	movl	%cr3, %eax
	movl	%eax, cr3_probe_cr3_after
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	ret
	.size	cr3load_probe, . - cr3load_probe
