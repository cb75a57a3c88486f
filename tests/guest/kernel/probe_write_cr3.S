// void probe_write_cr3(uint32_t value): the test kernels' own CR3 write, kept apart from
// the object under test so that the vmbridge tests do not lean on load_page_directory.
	.text
	.globl	probe_write_cr3
	.type	probe_write_cr3, @function
probe_write_cr3:
	movl	4(%esp), %eax
	movl	%eax, %cr3
	ret
	.size	probe_write_cr3, . - probe_write_cr3
