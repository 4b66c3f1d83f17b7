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

/*
 * A routine's entry and exit for its calling convention, for routines
 * written in terms of %rdi = dest, %rsi = src, %rdx = count (see functs.S):
 * on Windows the arguments come in %rcx, %rdx, %r8, and %rdi and %rsi are
 * the caller's, parked in the volatile %r10 and %r11.
 */
#if defined(_WIN32)
# define ARGS_IN			\
	movq	%rdi, %r10;		\
	movq	%rsi, %r11;		\
	movq	%rcx, %rdi;		\
	movq	%rdx, %rsi;		\
	movq	%r8, %rdx
# define ARGS_OUT			\
	movq	%r10, %rdi;		\
	movq	%r11, %rsi
#else
# define ARGS_IN
# define ARGS_OUT
#endif

#endif
