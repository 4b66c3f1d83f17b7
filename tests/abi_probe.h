/*
 * abi_probe: call a copy routine with every callee-saved register holding a
 * known value, and record what those registers and the flags hold when it
 * returns, and which register state (upper halves of ymm and zmm among it)
 * it left in use.  The layout is shared by the assembler thunk and the C++ test,
 * so it is given as offsets; the test checks them against the struct.
 */
#ifndef COPYBENCH_ABI_PROBE_H
#define COPYBENCH_ABI_PROBE_H

#if defined(_WIN32)
/* rbx rbp rdi rsi r12 r13 r14 r15, then xmm6-xmm15 */
# define PROBE_NGPR 8
# define PROBE_NXMM 10
#else
/* rbx rbp r12 r13 r14 r15 */
# define PROBE_NGPR 6
# define PROBE_NXMM 0
#endif

#define PROBE_FN		0
#define PROBE_DEST		8
#define PROBE_SRC		16
#define PROBE_COUNT		24
#define PROBE_SET_DF		32
#define PROBE_RESULT		40
#define PROBE_FLAGS		48
#define PROBE_READ_XINUSE	56
#define PROBE_XINUSE		64
#define PROBE_GPR_PLANTED	72
#define PROBE_GPR_SEEN		(PROBE_GPR_PLANTED + 8 * PROBE_NGPR)
#define PROBE_XMM_PLANTED	(PROBE_GPR_SEEN + 8 * PROBE_NGPR)
#define PROBE_XMM_SEEN		(PROBE_XMM_PLANTED + 16 * PROBE_NXMM)

#ifndef __ASSEMBLER__
#include <cstdint>

struct abi_probe {
	void *(*fn)(void *, void *, long long);
	void *dest;
	void *src;
	long long count;
	uint64_t set_df;	/* nonzero: enter the routine with DF set */
	void *result;
	uint64_t flags;		/* RFLAGS as the routine left them */
	uint64_t read_xinuse;	/* nonzero: read XINUSE after the call */
	uint64_t xinuse;	/* XGETBV(1): the register state left in use */
	uint64_t gpr_planted[PROBE_NGPR];
	uint64_t gpr_seen[PROBE_NGPR];
	/* at least one slot, so the struct is the same C++ on both targets */
	uint64_t xmm_planted[PROBE_NXMM ? PROBE_NXMM : 1][2];
	uint64_t xmm_seen[PROBE_NXMM ? PROBE_NXMM : 1][2];
};

extern "C" void abi_probe_call(abi_probe *p);
#endif

#endif
