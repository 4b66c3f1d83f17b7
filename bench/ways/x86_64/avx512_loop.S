/*
 * copy_avx512_loop - two unaligned 64-byte moves per iteration.
 * In:  %rdi dest, %rsi src, %rdx count.
 * Out: %rax = dest + count.
 * Strategy: while 128 bytes or more are left, two VMOVDQU64 zmm loads and
 * two stores; then one more of each if 64 or more are left; then the 1 to
 * 63 bytes left, if any, by one byte-masked VMOVDQU8 load and store
 * (AVX-512BW), which touches no byte outside the mask; VZEROUPPER.
 */

#include "shared.inc"

ENTRY(copy_avx512_loop)
	ARGS_IN
	movq	%rdx, %rcx
	cmpq	$128, %rcx
	jb	.Lavx512_loop64
.Lavx512_loop128:
	vmovdqu64 (%rsi), %zmm0
	vmovdqu64 64(%rsi), %zmm1
	vmovdqu64 %zmm0, (%rdi)
	vmovdqu64 %zmm1, 64(%rdi)
	addq	$128, %rsi
	addq	$128, %rdi
	subq	$128, %rcx
	cmpq	$128, %rcx
	jae	.Lavx512_loop128
.Lavx512_loop64:
	cmpq	$64, %rcx
	jb	.Lavx512_tail
	vmovdqu64 (%rsi), %zmm0
	vmovdqu64 %zmm0, (%rdi)
	addq	$64, %rsi
	addq	$64, %rdi
	subq	$64, %rcx
.Lavx512_tail:
	/*
	 * With no byte left, %rsi and %rdi point one past the ranges, often
	 * into a page not yet mapped in; a masked move there faults on no byte
	 * but still takes a microcode assist of some hundred cycles, a cost of
	 * the address and not of the copy.
	 */
	testq	%rcx, %rcx
	jz	.Lavx512_end
	movq	$1, %rax		/* mask of the %rcx < 64 low bits */
	shlq	%cl, %rax
	decq	%rax
	kmovq	%rax, %k1
	vmovdqu8 (%rsi), %zmm0{%k1}{z}
	vmovdqu8 %zmm0, (%rdi){%k1}
	addq	%rcx, %rdi
.Lavx512_end:
	movq	%rdi, %rax
	vzeroupper
	ARGS_OUT
	ret
END(copy_avx512_loop)
