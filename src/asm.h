/*
 * Entry and end markers for routines written in GNU assembler, for the two
 * object formats copybench is built for: ELF on Linux, PE/COFF on Windows.
 */
#ifndef COPYBENCH_ASM_H
#define COPYBENCH_ASM_H

#if defined(_WIN32)
# define ENTRY(name)				\
	.globl	name;				\
	.def	name; .scl 2; .type 32; .endef;	\
	.p2align 4;				\
name:
# define END(name)
#else
# define ENTRY(name)				\
	.globl	name;				\
	.type	name, @function;		\
	.p2align 4;				\
name:
# define END(name)				\
	.size	name, . - name
#endif

#endif
