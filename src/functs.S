/*
 * Three ways of copying memory, each by one fixed strategy, so that their
 * cost can be compared.  They share one contract (see functs.h):
 *
 *	void *f(void *dest, void *src, long long count)
 *
 * copies count bytes upwards from src to dest and returns dest + count.
 *
 * The copying instructions are written once, in terms of the registers the
 * string instructions need: %rdi = dest, %rsi = src, %rdx = count.  ARGS_IN
 * and ARGS_OUT (asm.h) adapt that to the calling convention of the target:
 *
 *  - System V (Linux): the arguments already arrive in %rdi, %rsi, %rdx,
 *    and all three are scratch registers, so both macros are empty.
 *  - Microsoft x64 (Windows): the arguments arrive in %rcx, %rdx, %r8, and
 *    %rdi and %rsi belong to the caller.  They are parked in the volatile
 *    %r10 and %r11 instead of on the stack, so every routine stays a leaf
 *    that never moves %rsp and needs no unwind data.
 *
 * Both conventions promise a clear direction flag on entry and require it
 * on return.  The string routines still begin with CLD: it is part of the
 * strategy being timed, and it keeps them correct, and the flag clear on
 * return, even for a caller that broke the promise.
 */

#include "asm.h"


	.text

/*
 * _memcpy - copy count bytes with a single REP MOVSB.
 * In:  %rdi dest, %rsi src, %rdx count.
 * Out: %rax = dest + count, which is where REP MOVSB leaves %rdi.
 * Strategy: let the microcode pick the chunk size (ERMS/FSRM); the
 * instruction itself is the whole routine.
 */
ENTRY(_memcpy)
	ARGS_IN
	movq	%rdx, %rcx
	cld
	rep movsb
	movq	%rdi, %rax
	ARGS_OUT
	ret
END(_memcpy)

/*
 * _memcpy_l - copy count bytes as doublewords plus a byte tail.
 * In:  %rdi dest, %rsi src, %rdx count.
 * Out: %rax = dest + count.
 * Strategy: one REP MOVSD over count >> 2 doublewords, then one REP MOVSB
 * over the count & 3 bytes left, from where the first stopped.  Neither is
 * skipped when its count is zero: a zero repeat count moves nothing.
 */
ENTRY(_memcpy_l)
	ARGS_IN
	movq	%rdx, %rcx
	shrq	$2, %rcx
	andl	$3, %edx
	cld
	rep movsl
	movq	%rdx, %rcx
	rep movsb
	movq	%rdi, %rax
	ARGS_OUT
	ret
END(_memcpy_l)

/*
 * _memcpy_q - copy count bytes through a general-purpose register.
 * In:  %rdi dest, %rsi src, %rdx count.
 * Out: %rax = dest + count.
 * Strategy: one 8-byte load and store per iteration for count >> 3
 * quadwords (test at the bottom, entered only with a count above zero),
 * then one 1-byte load and store per iteration for the count & 7 bytes
 * left (test at the top).  No string instructions, so the direction flag
 * is not touched.
 */
ENTRY(_memcpy_q)
	ARGS_IN
	movq	%rdx, %rcx
	andl	$7, %edx
	shrq	$3, %rcx		/* ZF: no whole quadword */
	jz	.Lloop8_end
.Lloop8:
	movq	(%rsi), %rax
	movq	%rax, (%rdi)
	addq	$8, %rsi
	addq	$8, %rdi
	decq	%rcx
	jnz	.Lloop8
.Lloop8_end:
	movq	%rdx, %rcx
.Lloop1:
	testq	%rcx, %rcx
	jz	.Lloop1_end
	movb	(%rsi), %al
	movb	%al, (%rdi)
	incq	%rsi
	incq	%rdi
	decq	%rcx
	jmp	.Lloop1
.Lloop1_end:
	movq	%rdi, %rax
	ARGS_OUT
	ret
END(_memcpy_q)

#if !defined(_WIN32)
/* This unit needs no executable stack; without the note the linker would
 * make the whole program's stack executable. */
	.section .note.GNU-stack, "", @progbits
#endif
