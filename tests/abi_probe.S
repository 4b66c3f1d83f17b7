/*
 * The calling-convention probe, and routines that break the convention on
 * purpose so that the test can show the probe catches them.
 */
#include "asm.h"
#include "abi_probe.h"

	.text

#if !defined(_WIN32)

/*
 * abi_probe_call - System V version.
 * In: %rdi = struct abi_probe *.
 * Saves the caller's callee-saved registers, loads the planted values,
 * calls p->fn(p->dest, p->src, p->count) (with DF set first if asked),
 * then stores the result, RFLAGS and the registers as it finds them, and,
 * if asked, the XINUSE bits: with VZEROUPPER run just before the call, any
 * upper ymm or zmm state in use after it is the routine's.
 */
ENTRY(abi_probe_call)
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	pushq	%rdi			/* also aligns %rsp to 16 for the call */
	movq	PROBE_GPR_PLANTED+0(%rdi), %rbx
	movq	PROBE_GPR_PLANTED+8(%rdi), %rbp
	movq	PROBE_GPR_PLANTED+16(%rdi), %r12
	movq	PROBE_GPR_PLANTED+24(%rdi), %r13
	movq	PROBE_GPR_PLANTED+32(%rdi), %r14
	movq	PROBE_GPR_PLANTED+40(%rdi), %r15
	movq	PROBE_FN(%rdi), %rax
	movq	PROBE_SRC(%rdi), %rsi
	movq	PROBE_COUNT(%rdi), %rdx
	cmpq	$0, PROBE_READ_XINUSE(%rdi)
	je	2f
	vzeroupper
2:	cmpq	$0, PROBE_SET_DF(%rdi)
	movq	PROBE_DEST(%rdi), %rdi
	je	1f
	std
1:	call	*%rax
	pushfq
	popq	%r8
	movq	(%rsp), %rdi
	movq	%rax, PROBE_RESULT(%rdi)
	movq	%r8, PROBE_FLAGS(%rdi)
	cmpq	$0, PROBE_READ_XINUSE(%rdi)
	je	3f
	movl	$1, %ecx
	xgetbv
	movl	%eax, PROBE_XINUSE(%rdi)
	movl	%edx, PROBE_XINUSE+4(%rdi)
3:
	movq	%rbx, PROBE_GPR_SEEN+0(%rdi)
	movq	%rbp, PROBE_GPR_SEEN+8(%rdi)
	movq	%r12, PROBE_GPR_SEEN+16(%rdi)
	movq	%r13, PROBE_GPR_SEEN+24(%rdi)
	movq	%r14, PROBE_GPR_SEEN+32(%rdi)
	movq	%r15, PROBE_GPR_SEEN+40(%rdi)
	cld
	popq	%rdi
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	ret
END(abi_probe_call)

/* Each clobber_<reg> returns dest + count like a copy routine, having
 * changed exactly one register the caller owns. */
	.irp	reg, rbx, rbp, r12, r13, r14, r15
ENTRY(clobber_\reg)
	notq	%\reg
	leaq	(%rdi,%rdx), %rax
	ret
END(clobber_\reg)
	.endr

/* dirty_ymm and dirty_zmm leave the upper bits of %ymm0, or of %zmm0,
 * non-zero: they return without VZEROUPPER. */
ENTRY(dirty_ymm)
	vpcmpeqd %ymm0, %ymm0, %ymm0
	leaq	(%rdi,%rdx), %rax
	ret
END(dirty_ymm)

ENTRY(dirty_zmm)
	vpternlogd $0xff, %zmm0, %zmm0, %zmm0
	leaq	(%rdi,%rdx), %rax
	ret
END(dirty_zmm)

#else /* _WIN32 */

/*
 * abi_probe_call - Microsoft x64 version.
 * In: %rcx = struct abi_probe *.
 * As above, for the larger Windows set of callee-saved registers,
 * XMM6-XMM15 included, and the XINUSE bits if asked.  It pushes, so it
 * carries unwind data.
 */
	.globl	abi_probe_call
	.def	abi_probe_call; .scl 2; .type 32; .endef
	.p2align 4
abi_probe_call:
	.seh_proc abi_probe_call
	pushq	%rbx
	.seh_pushreg %rbx
	pushq	%rbp
	.seh_pushreg %rbp
	pushq	%rdi
	.seh_pushreg %rdi
	pushq	%rsi
	.seh_pushreg %rsi
	pushq	%r12
	.seh_pushreg %r12
	pushq	%r13
	.seh_pushreg %r13
	pushq	%r14
	.seh_pushreg %r14
	pushq	%r15
	.seh_pushreg %r15
	/* 32 bytes of home space, ten XMM saves, the probe pointer at 192 */
	subq	$200, %rsp
	.seh_stackalloc 200
	.irp	n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
	movaps	%xmm\n, 32+16*(\n-6)(%rsp)
	.seh_savexmm %xmm\n, 32+16*(\n-6)
	.endr
	.seh_endprologue

	movq	%rcx, 192(%rsp)
	movq	PROBE_GPR_PLANTED+0(%rcx), %rbx
	movq	PROBE_GPR_PLANTED+8(%rcx), %rbp
	movq	PROBE_GPR_PLANTED+16(%rcx), %rdi
	movq	PROBE_GPR_PLANTED+24(%rcx), %rsi
	movq	PROBE_GPR_PLANTED+32(%rcx), %r12
	movq	PROBE_GPR_PLANTED+40(%rcx), %r13
	movq	PROBE_GPR_PLANTED+48(%rcx), %r14
	movq	PROBE_GPR_PLANTED+56(%rcx), %r15
	.irp	n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
	movdqu	PROBE_XMM_PLANTED+16*(\n-6)(%rcx), %xmm\n
	.endr
	movq	PROBE_FN(%rcx), %rax
	movq	PROBE_SRC(%rcx), %rdx
	movq	PROBE_COUNT(%rcx), %r8
	cmpq	$0, PROBE_READ_XINUSE(%rcx)
	je	2f
	vzeroupper			/* the upper halves only: %xmm6-%xmm15 stay */
2:	cmpq	$0, PROBE_SET_DF(%rcx)
	movq	PROBE_DEST(%rcx), %rcx
	je	1f
	std
1:	call	*%rax
	pushfq
	popq	%rdx
	movq	192(%rsp), %rcx
	movq	%rax, PROBE_RESULT(%rcx)
	movq	%rdx, PROBE_FLAGS(%rcx)
	cmpq	$0, PROBE_READ_XINUSE(%rcx)
	je	3f
	movl	$1, %ecx
	xgetbv
	movq	192(%rsp), %rcx
	movl	%eax, PROBE_XINUSE(%rcx)
	movl	%edx, PROBE_XINUSE+4(%rcx)
3:
	movq	%rbx, PROBE_GPR_SEEN+0(%rcx)
	movq	%rbp, PROBE_GPR_SEEN+8(%rcx)
	movq	%rdi, PROBE_GPR_SEEN+16(%rcx)
	movq	%rsi, PROBE_GPR_SEEN+24(%rcx)
	movq	%r12, PROBE_GPR_SEEN+32(%rcx)
	movq	%r13, PROBE_GPR_SEEN+40(%rcx)
	movq	%r14, PROBE_GPR_SEEN+48(%rcx)
	movq	%r15, PROBE_GPR_SEEN+56(%rcx)
	.irp	n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
	movdqu	%xmm\n, PROBE_XMM_SEEN+16*(\n-6)(%rcx)
	.endr
	cld
	.irp	n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
	movaps	32+16*(\n-6)(%rsp), %xmm\n
	.endr
	addq	$200, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rsi
	popq	%rdi
	popq	%rbp
	popq	%rbx
	ret
	.seh_endproc

	.irp	reg, rbx, rbp, rdi, rsi, r12, r13, r14, r15
ENTRY(clobber_\reg)
	notq	%\reg
	leaq	(%rcx,%r8), %rax
	ret
END(clobber_\reg)
	.endr

	.irp	n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
ENTRY(clobber_xmm\n)
	pcmpeqd	%xmm\n, %xmm\n
	leaq	(%rcx,%r8), %rax
	ret
END(clobber_xmm\n)
	.endr

/* dirty_ymm and dirty_zmm, as above. */
ENTRY(dirty_ymm)
	vpcmpeqd %ymm0, %ymm0, %ymm0
	leaq	(%rcx,%r8), %rax
	ret
END(dirty_ymm)

ENTRY(dirty_zmm)
	vpternlogd $0xff, %zmm0, %zmm0, %zmm0
	leaq	(%rcx,%r8), %rax
	ret
END(dirty_zmm)

/*
 * movsb_forgets_rsi - a REP MOVSB copy written as for System V and moved
 * to Windows by half: it gives %rdi back but not %rsi.  It copies
 * correctly, so only a convention check can catch it.
 */
ENTRY(movsb_forgets_rsi)
	movq	%rdi, %r10
	movq	%rcx, %rdi
	movq	%rdx, %rsi
	movq	%r8, %rcx
	cld
	rep movsb
	movq	%rdi, %rax
	movq	%r10, %rdi
	ret
END(movsb_forgets_rsi)

#endif /* _WIN32 */

/* leaves_df_set - returns dest + count with the direction flag set. */
ENTRY(leaves_df_set)
#if defined(_WIN32)
	leaq	(%rcx,%r8), %rax
#else
	leaq	(%rdi,%rdx), %rax
#endif
	std
	ret
END(leaves_df_set)

#if !defined(_WIN32)
	.section .note.GNU-stack, "", @progbits
#endif
