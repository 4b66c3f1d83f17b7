/*
 * copy_rep_movsq - quadwords by string move, then a byte tail.
 * In:  %rdi dest, %rsi src, %rdx count.
 * Out: %rax = dest + count.
 * Strategy: one REP MOVSQ over count >> 3 quadwords, then one REP MOVSB
 * over the count & 7 bytes left.
 */

#include "shared.inc"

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
