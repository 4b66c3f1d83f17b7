/*
 * The ways of copying that copybench-sweep measures beside copybench's own
 * three (src/functs.S), each by one fixed strategy at every size: no way
 * chooses by size or alignment.  They share the three's contract:
 *
 *	void *f(void *dest, void *src, long long count)
 *
 * copies count bytes upwards from src to dest (ranges valid, not
 * overlapping, count not negative) and returns dest + count.
 *
 * Written, as functs.S is, for %rdi = dest, %rsi = src, %rdx = count, with
 * ARGS_IN and ARGS_OUT (asm.h) adapting that to the target's calling
 * convention, System V or Microsoft x64.  Every loop below counts the bytes
 * left down in %rcx, so each way ends with %rdi = dest + count.  Besides
 * %r10 and %r11, which ARGS_IN takes on Windows, they use only registers
 * both conventions leave to the callee: %rax, %rcx, %rdx, %r8, %r9, and
 * the vector ways only %xmm0/%ymm0/%zmm0, %xmm1/%ymm1/%zmm1 and %k1 (Windows
 * keeps %xmm6-%xmm15 for the caller); they run VZEROUPPER before they
 * return, so that no upper register state is left to slow the caller's
 * SSE code.
 */

#include "asm.h"

	.text

/*
 * copy_rep_movsq - quadwords by string move, then a byte tail.
 * In:  %rdi dest, %rsi src, %rdx count.
 * Out: %rax = dest + count.
 * Strategy: one REP MOVSQ over count >> 3 quadwords, then one REP MOVSB
 * over the count & 7 bytes left.
 */
ENTRY(copy_rep_movsq)
	ARGS_IN
	movq	%rdx, %rcx
	shrq	$3, %rcx
	andl	$7, %edx
	cld
	rep movsq
	movq	%rdx, %rcx
	rep movsb
	movq	%rdi, %rax
	ARGS_OUT
	ret
END(copy_rep_movsq)

/*
 * copy_movq_unrolled - four 8-byte register moves per iteration.
 * In:  %rdi dest, %rsi src, %rdx count.
 * Out: %rax = dest + count.
 * Strategy: while 32 bytes or more are left, four 8-byte loads into four
 * general-purpose registers, then four 8-byte stores; then one 8-byte load
 * and store per iteration while 8 or more are left; then one byte per
 * iteration.
 */
ENTRY(copy_movq_unrolled)
	ARGS_IN
	movq	%rdx, %rcx
	cmpq	$32, %rcx
	jb	.Lunrolled_loop8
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
.Lunrolled_loop8:
	cmpq	$8, %rcx
	jb	.Lunrolled_loop1
	movq	(%rsi), %rax
	movq	%rax, (%rdi)
	addq	$8, %rsi
	addq	$8, %rdi
	subq	$8, %rcx
	jmp	.Lunrolled_loop8
.Lunrolled_loop1:
	testq	%rcx, %rcx
	jz	.Lunrolled_end
	movb	(%rsi), %al
	movb	%al, (%rdi)
	incq	%rsi
	incq	%rdi
	decq	%rcx
	jmp	.Lunrolled_loop1
.Lunrolled_end:
	movq	%rdi, %rax
	ARGS_OUT
	ret
END(copy_movq_unrolled)

/*
 * The tail shared in shape by the SSE2 and AVX2 loops, under the routine's
 * own labels: one 8-byte register move per iteration while 8 or more bytes
 * are left, then one byte per iteration; then the result.
 */
.macro	gpr_tail name
.L\name\()_tail8:
	cmpq	$8, %rcx
	jb	.L\name\()_tail1
	movq	(%rsi), %rax
	movq	%rax, (%rdi)
	addq	$8, %rsi
	addq	$8, %rdi
	subq	$8, %rcx
	jmp	.L\name\()_tail8
.L\name\()_tail1:
	testq	%rcx, %rcx
	jz	.L\name\()_end
	movb	(%rsi), %al
	movb	%al, (%rdi)
	incq	%rsi
	incq	%rdi
	decq	%rcx
	jmp	.L\name\()_tail1
.L\name\()_end:
	movq	%rdi, %rax
.endm

/*
 * copy_sse2_loop - two unaligned 16-byte moves per iteration.
 * In:  %rdi dest, %rsi src, %rdx count.
 * Out: %rax = dest + count.
 * Strategy: while 32 bytes or more are left, two MOVDQU loads and two
 * MOVDQU stores; then one more of each if 16 or more are left; then the
 * register tail (8 bytes, then 1 byte, at a time).  SSE only, so no
 * VZEROUPPER is needed.
 */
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

/*
 * copy_avx2_loop - two unaligned 32-byte moves per iteration.
 * In:  %rdi dest, %rsi src, %rdx count.
 * Out: %rax = dest + count.
 * Strategy: while 64 bytes or more are left, two VMOVDQU ymm loads and two
 * stores; then one more of each if 32 or more are left; then the register
 * tail (8 bytes, then 1 byte, at a time); VZEROUPPER.
 */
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

/*
 * copy_avx512_loop - two unaligned 64-byte moves per iteration.
 * In:  %rdi dest, %rsi src, %rdx count.
 * Out: %rax = dest + count.
 * Strategy: while 128 bytes or more are left, two VMOVDQU64 zmm loads and
 * two stores; then one more of each if 64 or more are left; then the 1 to
 * 63 bytes left, if any, by one byte-masked VMOVDQU8 load and store
 * (AVX-512BW), which touches no byte outside the mask; VZEROUPPER.
 */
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

/*
 * copy_avx2_stream - non-temporal 32-byte stores, for large copies.
 * In:  %rdi dest, %rsi src, %rdx count.
 * Out: %rax = dest + count.
 * Strategy: if 32 bytes or more are to be copied and dest is not 32-byte
 * aligned, one unaligned VMOVDQU load and store of the first 32 bytes,
 * then on from the first 32-byte boundary of dest past its start; while
 * 64 or more are left, two VMOVDQU loads and two VMOVNTDQ stores, which
 * bypass the caches; one more of each if 32 or more are left; SFENCE, so
 * that the non-temporal stores are ordered before any store after the
 * return; then the register tail (8 bytes, then 1 byte, at a time);
 * VZEROUPPER.
 */
ENTRY(copy_avx2_stream)
	ARGS_IN
	movq	%rdx, %rcx
	cmpq	$32, %rcx
	jb	.Lstream_tail8
	movl	%edi, %eax
	andl	$31, %eax
	jz	.Lstream_loop64
	vmovdqu	(%rsi), %ymm0
	vmovdqu	%ymm0, (%rdi)
	subq	$32, %rax		/* -(bytes to the boundary) */
	subq	%rax, %rsi
	subq	%rax, %rdi
	addq	%rax, %rcx
.Lstream_loop64:
	cmpq	$64, %rcx
	jb	.Lstream_loop32
	vmovdqu	(%rsi), %ymm0
	vmovdqu	32(%rsi), %ymm1
	vmovntdq %ymm0, (%rdi)
	vmovntdq %ymm1, 32(%rdi)
	addq	$64, %rsi
	addq	$64, %rdi
	subq	$64, %rcx
	jmp	.Lstream_loop64
.Lstream_loop32:
	cmpq	$32, %rcx
	jb	.Lstream_fence
	vmovdqu	(%rsi), %ymm0
	vmovntdq %ymm0, (%rdi)
	addq	$32, %rsi
	addq	$32, %rdi
	subq	$32, %rcx
.Lstream_fence:
	sfence
	gpr_tail stream
	vzeroupper
	ARGS_OUT
	ret
END(copy_avx2_stream)

#if !defined(_WIN32)
	.section .note.GNU-stack, "", @progbits
#endif
