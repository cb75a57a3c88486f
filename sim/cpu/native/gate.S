# The native machine's gate between 32-bit guest code and the host (x86-64 Linux).
#
# arcvol_gate_stub .. arcvol_gate_stub_end is copied to a page below 4 GiB, where a patched
# kernel-call site reaches it with lcall $0x33, $gate: it runs in 64-bit mode on the guest's
# stack, with the caller's return address and code selector (4 bytes each) on top. It moves
# to the host stack of its thread, saves the 32-bit registers there as a GateRegs, calls the
# handler, and either returns to the caller with lret or leaves the guest for good.
#
# The thread's GateThread is found through the FS base, which is the host thread's own: where
# guest code loaded FS, the first access faults and the signal handler puts the host's back
# before the access runs again. The slots at the stub's end are filled when it is copied, and
# the rest of the page is int3, so that an entry anywhere but its start is a guest fault.
# Layouts (gate.h): GateRegs eax ebx ecx edx esi edi ebp esp at 0..28; GateThread host_rsp 0,
# leave 8, host_mxcsr 12, host_fpu_control 16.

	.section .rodata
	.p2align 4
	.globl	arcvol_gate_stub
	.globl	arcvol_gate_stub_end
	.globl	arcvol_gate_thread_offset_slot
	.globl	arcvol_gate_handler_slot
	.globl	arcvol_gate_leave_slot
arcvol_gate_stub:
	movl	%esp, %r8d			# the guest's stack; the upper half is not defined yet
	movq	.Lthread_offset(%rip), %r9
	movq	%fs:0(%r9), %rsp		# the host stack of arcvol_gate_run_guest's frame
	leaq	-48(%rsp), %rsp			# (lea, so that the guest's flags are still whole)
	pushfq					# the guest's flags at 0, GateRegs at 8, its MXCSR at 40
	testl	$0x40500, (%rsp)		# and FPU control at 44; the host's code runs with
	jnz	3f				# AC, DF and TF clear, which guest code seldom sets
2:
	movl	%eax, 8(%rsp)
	movl	%ebx, 12(%rsp)
	movl	%ecx, 16(%rsp)
	movl	%edx, 20(%rsp)
	movl	%esi, 24(%rsp)
	movl	%edi, 28(%rsp)
	movl	%ebp, 32(%rsp)
	leal	8(%r8), %eax			# esp as it was at the site
	movl	%eax, 36(%rsp)
	stmxcsr	40(%rsp)
	fnstcw	44(%rsp)
	ldmxcsr	%fs:12(%r9)			# the host's rounding and exception masks, not the guest's
	fldcw	%fs:16(%r9)
	leaq	8(%rsp), %rdi
	callq	*.Lhandler(%rip)
	movq	.Lthread_offset(%rip), %r9
	cmpl	$0, %fs:8(%r9)
	jne	1f
	ldmxcsr	40(%rsp)
	fldcw	44(%rsp)
	movl	8(%rsp), %eax
	movl	12(%rsp), %ebx
	movl	16(%rsp), %ecx
	movl	20(%rsp), %edx
	movl	24(%rsp), %esi
	movl	28(%rsp), %edi
	movl	32(%rsp), %ebp
	testl	$0x40500, (%rsp)		# where the guest had set them, all its flags again
	jnz	5f
	leaq	8(%rsp), %rsp
4:	movl	28(%rsp), %esp
	leal	-8(%rsp), %esp			# back onto the far-return frame
	lretl
1:	movq	%fs:0(%r9), %rsp
	jmpq	*.Lleave(%rip)
3:	pushq	$2
	popfq
	jmp	2b
5:	popfq					# the guest's flags again; nothing after changes them
	jmp	4b
	.p2align 3
arcvol_gate_thread_offset_slot:
.Lthread_offset:
	.quad	0
arcvol_gate_handler_slot:
.Lhandler:
	.quad	0
arcvol_gate_leave_slot:
.Lleave:
	.quad	0
arcvol_gate_stub_end:

# void arcvol_gate_run_guest(uint32_t eip, uint32_t esp, GateThread* thread)
# Enters 32-bit code at eip on the stack esp; returns when the handler asks the gate to
# leave, or when something else resumes this thread at arcvol_gate_leave with RSP at the
# thread's host_rsp. A run inside a handler keeps the outer run's host_rsp.
	.text
	.globl	arcvol_gate_run_guest
	.type	arcvol_gate_run_guest, @function
arcvol_gate_run_guest:
	pushq	%rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	pushq	%rdx				# the thread, for arcvol_gate_leave
	pushq	(%rdx)				# the outer run's host_rsp
	movq	%rsp, (%rdx)			# 8 below a 16-byte boundary: the stub's frame aligns the call
	stmxcsr	12(%rdx)
	fnstcw	16(%rdx)
	movl	$0x2b, %eax			# the 32-bit user data selector: DS and ES must hold it
	movl	%eax, %ds
	movl	%eax, %es
	movl	%esi, %esp
	pushq	$0x23				# the 32-bit user code selector
	movl	%edi, %edi			# a 32-bit argument's upper half is not defined
	pushq	%rdi
	xorl	%eax, %eax			# nothing of the host's reaches the guest's registers
	xorl	%ebx, %ebx
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%esi, %esi
	xorl	%edi, %edi
	xorl	%ebp, %ebp
	lretq
	.size	arcvol_gate_run_guest, . - arcvol_gate_run_guest

# Reached with RSP at the thread's host_rsp, in 64-bit mode; returns from arcvol_gate_run_guest.
	.globl	arcvol_gate_leave
	.type	arcvol_gate_leave, @function
arcvol_gate_leave:
	popq	%rax
	popq	%rdx
	movq	%rax, (%rdx)
	movl	$0, 8(%rdx)
	ldmxcsr	12(%rdx)			# a signal handler may have come here with the guest's
	fldcw	16(%rdx)
	cld
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	ret
	.size	arcvol_gate_leave, . - arcvol_gate_leave

	.section .note.GNU-stack, "", @progbits
