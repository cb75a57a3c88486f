# void __pthread_spin_lock_helper(pthread_spinlock_t* lock)
# Exchanges 1 into the lock word until the value taken out is 0. xchg with memory is
# locked by the processor.
	.text
	.globl	__pthread_spin_lock_helper
	.type	__pthread_spin_lock_helper, @function
__pthread_spin_lock_helper:
	movl	4(%esp), %edx
1:	movl	$1, %eax
	xchgl	%eax, (%edx)
	testl	%eax, %eax
	jnz	1b
	ret
	.size	__pthread_spin_lock_helper, . - __pthread_spin_lock_helper
