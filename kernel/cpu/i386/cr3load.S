// load_page_directory(uint32_t page_directory): makes the page directory at that physical
// address current. The write to CR3 also drops the non-global TLB entries.
// Every register but CR3 is as it was on return, EAX included: a caller may reload the
// current directory only to flush the TLB and lose nothing.
	.text
	.globl	load_page_directory
	.type	load_page_directory, @function
load_page_directory:
	pushl	%eax
	movl	8(%esp), %eax
	movl	%eax, %cr3
	popl	%eax
	ret
	.size	load_page_directory, . - load_page_directory
