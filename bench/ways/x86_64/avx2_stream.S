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

#include "shared.inc"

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
