/*
 * copy_sse2_loop - two unaligned 16-byte moves per iteration.
 * In:  %rdi dest, %rsi src, %rdx count.
 * Out: %rax = dest + count.
 * Strategy: while 32 bytes or more are left, two MOVDQU loads and two
 * MOVDQU stores; then one more of each if 16 or more are left; then the
 * register tail (8 bytes, then 1 byte, at a time).  SSE only, so no
 * VZEROUPPER is needed.
 */

#include "shared.inc"

ENTRY(copy_sse2_loop)
	ARGS_IN
	movq	%rdx, %rcx
	cmpq	$32, %rcx
	jb	.Lsse2_loop16
.Lsse2_loop32:
	movdqu	(%rsi), %xmm0
	movdqu	16(%rsi), %xmm1
	movdqu	%xmm0, (%rdi)
	movdqu	%xmm1, 16(%rdi)
	addq	$32, %rsi
	addq	$32, %rdi
	subq	$32, %rcx
	cmpq	$32, %rcx
	jae	.Lsse2_loop32
.Lsse2_loop16:
	cmpq	$16, %rcx
	jb	.Lsse2_tail8
	movdqu	(%rsi), %xmm0
	movdqu	%xmm0, (%rdi)
	addq	$16, %rsi
	addq	$16, %rdi
	subq	$16, %rcx
	gpr_tail sse2
	ARGS_OUT
	ret
END(copy_sse2_loop)
