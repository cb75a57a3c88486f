// void gdtflush_probe(uint32_t code_sel, uint32_t data_sel): loads a descriptor table of
// its own, moves CS to code_sel and DS, SS, ES, FS, GS to data_sel, then calls gdtflush
// between two snapshots. Every selector the table offers maps the same flat 4 GiB at
// privilege 0, so the probe runs on whichever of them it is in. The machine's table is put
// back before the probe returns.
//   gdt_probe_sel_before, gdt_probe_sel_after: CS, DS, SS, ES, FS, GS around the call
//   gdt_probe_before, gdt_probe_after: snapshots (regs_snapshot.inc) around the call
//   gdt_probe_resumed: how often the instruction after the call ran
#include "regs_snapshot.inc"

.macro SELECTORS dest
	movw	%cs, \dest
	movw	%ds, \dest + 4
	movw	%ss, \dest + 8
	movw	%es, \dest + 12
	movw	%fs, \dest + 16
	movw	%gs, \dest + 20
.endm

	.data
	.p2align 3
// Accessed bits set, so that loading a selector never writes the table.
probe_gdt:
	.quad	0
	.quad	0x00cf9b000000ffff	// 0x08 kernel code
	.quad	0x00cf93000000ffff	// 0x10 kernel data
	.quad	0x00cffb000000ffff	// 0x18 user code, as in the machine's table
	.quad	0x00cff3000000ffff	// 0x20 user data, as in the machine's table
	.quad	0x00cf9b000000ffff	// 0x28 another kernel code
	.quad	0x00cf93000000ffff	// 0x30 another kernel data
	.quad	0x00cf93000000ffff	// 0x38 and one more
probe_gdt_end:
	.p2align 2
probe_gdtr:
	.word	probe_gdt_end - probe_gdt - 1
	.long	probe_gdt
	.p2align 2
machine_gdtr:
	.word	0
	.long	0

	.bss
	.p2align 2
	.globl	gdt_probe_sel_before, gdt_probe_sel_after
	.globl	gdt_probe_before, gdt_probe_after, gdt_probe_resumed
gdt_probe_sel_before:	.space 24
gdt_probe_sel_after:	.space 24
gdt_probe_before:	.space 36
gdt_probe_after:	.space 36
gdt_probe_resumed:	.space 4

	.text
	.globl	gdtflush_probe
	.type	gdtflush_probe, @function
gdtflush_probe:
	pushl	%ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	movl	$0, gdt_probe_resumed
	sgdt	machine_gdtr
	lgdt	probe_gdtr

	movl	20(%esp), %eax
	movl	24(%esp), %ecx
	pushl	%eax
	pushl	$1f
	lret
1:	movw	%cx, %ds
	movw	%cx, %ss
	movw	%cx, %es
	movw	%cx, %fs
	movw	%cx, %gs
	SELECTORS gdt_probe_sel_before

	movl	$0xb2b2b2b2, %ebx
	movl	$0xe5e5e5e5, %esi
	movl	$0xf6f6f6f6, %edi
	movl	$0x17171717, %ebp
	SNAPSHOT gdt_probe_before
	call	gdtflush
	incl	gdt_probe_resumed
	SNAPSHOT gdt_probe_after
	SELECTORS gdt_probe_sel_after

	lgdt	machine_gdtr
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	ret
	.size	gdtflush_probe, . - gdtflush_probe
