// uint32_t probe_read_cr3(void): the test kernels' own view of CR3, kept apart from the
// objects under test.
	.text
	.globl	probe_read_cr3
	.type	probe_read_cr3, @function
probe_read_cr3:
	movl	%cr3, %eax
	ret
	.size	probe_read_cr3, . - probe_read_cr3
