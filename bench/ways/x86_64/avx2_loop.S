/*
 * copy_avx2_loop - two unaligned 32-byte moves per iteration.
 * In:  %rdi dest, %rsi src, %rdx count.
 * Out: %rax = dest + count.
 * Strategy: while 64 bytes or more are left, two VMOVDQU ymm loads and two
 * stores; then one more of each if 32 or more are left; then the register
 * tail (8 bytes, then 1 byte, at a time); VZEROUPPER.
 */

#include "shared.inc"

ENTRY(copy_avx2_loop)
	ARGS_IN
	movq	%rdx, %rcx
	cmpq	$64, %rcx
	jb	.Lavx2_loop32
.Lavx2_loop64:
	vmovdqu	(%rsi), %ymm0
	vmovdqu	32(%rsi), %ymm1
	vmovdqu	%ymm0, (%rdi)
	vmovdqu	%ymm1, 32(%rdi)
	addq	$64, %rsi
	addq	$64, %rdi
	subq	$64, %rcx
	cmpq	$64, %rcx
	jae	.Lavx2_loop64
.Lavx2_loop32:
	cmpq	$32, %rcx
	jb	.Lavx2_tail8
	vmovdqu	(%rsi), %ymm0
	vmovdqu	%ymm0, (%rdi)
	addq	$32, %rsi
	addq	$32, %rdi
	subq	$32, %rcx
	gpr_tail avx2
	vzeroupper
	ARGS_OUT
	ret
END(copy_avx2_loop)
