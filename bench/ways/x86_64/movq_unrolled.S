/*
 * copy_movq_unrolled - four 8-byte register moves per iteration.
 * In:  %rdi dest, %rsi src, %rdx count.
 * Out: %rax = dest + count.
 * Strategy: while 32 bytes or more are left, four 8-byte loads into four
 * general-purpose registers, then four 8-byte stores; then the register
 * tail (8 bytes, then 1 byte, at a time).
 */

#include "shared.inc"

ENTRY(copy_movq_unrolled)
	ARGS_IN
	movq	%rdx, %rcx
	cmpq	$32, %rcx
	jb	.Lunrolled_tail8
.Lunrolled_loop32:
	movq	(%rsi), %rax
	movq	8(%rsi), %rdx
	movq	16(%rsi), %r8
	movq	24(%rsi), %r9
	movq	%rax, (%rdi)
	movq	%rdx, 8(%rdi)
	movq	%r8, 16(%rdi)
	movq	%r9, 24(%rdi)
	addq	$32, %rsi
	addq	$32, %rdi
	subq	$32, %rcx
	cmpq	$32, %rcx
	jae	.Lunrolled_loop32
	gpr_tail unrolled
	ARGS_OUT
	ret
END(copy_movq_unrolled)
