// Every way of copying keeps the platform's calling convention: every
// register the caller owns comes back as it went in, the direction flag is
// clear on return, also when a string routine was entered with it set, and
// no upper ymm or zmm state is left in use (VZEROUPPER was run), which
// would slow the caller's SSE code.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <cpuid.h>

#include "abi_probe.h"
#include "cpu.h"
#include "every_way.h"
#include "ways.h"

static_assert(offsetof(abi_probe, fn) == PROBE_FN);
static_assert(offsetof(abi_probe, dest) == PROBE_DEST);
static_assert(offsetof(abi_probe, src) == PROBE_SRC);
static_assert(offsetof(abi_probe, count) == PROBE_COUNT);
static_assert(offsetof(abi_probe, set_df) == PROBE_SET_DF);
static_assert(offsetof(abi_probe, result) == PROBE_RESULT);
static_assert(offsetof(abi_probe, flags) == PROBE_FLAGS);
static_assert(offsetof(abi_probe, read_xinuse) == PROBE_READ_XINUSE);
static_assert(offsetof(abi_probe, xinuse) == PROBE_XINUSE);
static_assert(offsetof(abi_probe, gpr_planted) == PROBE_GPR_PLANTED);
static_assert(offsetof(abi_probe, gpr_seen) == PROBE_GPR_SEEN);
static_assert(offsetof(abi_probe, xmm_planted) == PROBE_XMM_PLANTED);
static_assert(PROBE_NXMM == 0 || offsetof(abi_probe, xmm_seen) == PROBE_XMM_SEEN);

extern "C" {
void *leaves_df_set(void *, void *, long long);
void *dirty_ymm(void *, void *, long long);
void *dirty_zmm(void *, void *, long long);
// clang-format off
#define CLOBBER(reg) void *clobber_##reg(void *, void *, long long);
#if defined(_WIN32)
CLOBBER(rbx) CLOBBER(rbp) CLOBBER(rdi) CLOBBER(rsi)
CLOBBER(r12) CLOBBER(r13) CLOBBER(r14) CLOBBER(r15)
CLOBBER(xmm6) CLOBBER(xmm7) CLOBBER(xmm8) CLOBBER(xmm9) CLOBBER(xmm10)
CLOBBER(xmm11) CLOBBER(xmm12) CLOBBER(xmm13) CLOBBER(xmm14) CLOBBER(xmm15)
void *movsb_forgets_rsi(void *, void *, long long);
#else
CLOBBER(rbx) CLOBBER(rbp) CLOBBER(r12) CLOBBER(r13) CLOBBER(r14) CLOBBER(r15)
#endif
#undef CLOBBER
// clang-format on
}

namespace {

// In the order the probe plants them.
#if defined(_WIN32)
const char *const gpr_names[PROBE_NGPR] = {"rbx", "rbp", "rdi", "rsi", "r12", "r13", "r14", "r15"};
#else
const char *const gpr_names[PROBE_NGPR] = {"rbx", "rbp", "r12", "r13", "r14", "r15"};
#endif

constexpr uint64_t rflags_df = 1u << 10;
constexpr uint64_t upper_vector_state = 1u << 2 | 1u << 6; // XINUSE: ymm upper halves, zmm0-15 upper halves

// XGETBV with ECX = 1, which reports the state in use, exists here, and so
// does the AVX state it would report (VZEROUPPER runs before each call).
bool can_read_xinuse()
{
	unsigned a, b, c, d;
	return machine::has("avx2") && __get_cpuid_count(0xd, 1, &a, &b, &c, &d) && (a >> 2 & 1);
}

struct outcome {
	void *result;
	std::vector<std::string> broken; // registers changed, and "DF" if left set
};

// Calls fn through the probe with distinctive values in every register the
// caller owns and reports which of them the call did not give back.
outcome probe(copy_fn fn, void *dest, void *src, long long count, bool set_df)
{
	abi_probe p{};
	p.fn = fn;
	p.dest = dest;
	p.src = src;
	p.count = count;
	p.set_df = set_df;
	p.read_xinuse = can_read_xinuse();
	for (int i = 0; i < PROBE_NGPR; i++)
		p.gpr_planted[i] = 0x0123456789abcdefull * (uint64_t)(i + 3) ^ 0x5a5a5a5a00000000ull;
	for (int i = 0; i < PROBE_NXMM; i++) {
		p.xmm_planted[i][0] = 0xfedcba9876543210ull + (uint64_t)i;
		p.xmm_planted[i][1] = 0x1122334455667788ull * (uint64_t)(i + 1);
	}
	abi_probe_call(&p);

	outcome o{p.result, {}};
	for (int i = 0; i < PROBE_NGPR; i++)
		if (p.gpr_seen[i] != p.gpr_planted[i])
			o.broken.push_back(gpr_names[i]);
	for (int i = 0; i < PROBE_NXMM; i++)
		if (std::memcmp(p.xmm_seen[i], p.xmm_planted[i], 16) != 0)
			o.broken.push_back("xmm" + std::to_string(i + 6));
	if (p.flags & rflags_df)
		o.broken.push_back("DF");
	if (p.xinuse & upper_vector_state)
		o.broken.push_back("VZEROUPPER");
	return o;
}

class Convention : public ::testing::TestWithParam<way> {};

TEST_P(Convention, GivesBackEveryCallerRegisterAClearDirectionFlagAndNoUpperState)
{
	const way &w = GetParam();
	if (std::string why = cannot_run(w); !why.empty())
		GTEST_SKIP() << why;
	if (w.vector_bytes > 16 && !can_read_xinuse())
		GTEST_SKIP() << "the register state in use cannot be read here (XGETBV 1)";
	// The string-move ways clear DF themselves, so they may be entered with
	// it set; for the rest that is the caller's fault.
	bool string_moves = w.string_moves;
	std::vector<unsigned char> src(4096 + 13), dest(4096 + 13 + 1, 0);
	for (size_t i = 0; i < src.size(); i++)
		src[i] = (unsigned char)(i * 7 + 1);

	for (long long count : {0LL, 13LL, 4096LL + 13}) {
		for (bool set_df : {false, true}) {
			if (set_df && !string_moves)
				continue;
			SCOPED_TRACE(std::string(w.name) + " count " + std::to_string(count) +
				     (set_df ? " entered with DF set" : ""));
			outcome o = probe(w.copy, dest.data(), src.data(), count, set_df);
			EXPECT_EQ(o.result, dest.data() + count);
			EXPECT_EQ(o.broken, std::vector<std::string>{});
			EXPECT_EQ(std::memcmp(dest.data(), src.data(), (size_t)count), 0);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Ways, Convention, ::testing::ValuesIn(every_way()),
			 [](const auto &info) { return std::string(info.param.name); });

// The probe itself: each routine below breaks the convention in exactly one
// way, and the probe must name exactly that way.
struct breaker {
	const char *broken;
	copy_fn fn;
	const char *needs = ""; // to be run at all, and for its breach to be seen
};

void PrintTo(const breaker &b, std::ostream *os) { *os << "breaks " << b.broken; }

// clang-format off
#define CLOBBER(reg) {#reg, clobber_##reg},
const breaker breakers[] = {
	{"DF", leaves_df_set},
#if defined(_WIN32)
	CLOBBER(rbx) CLOBBER(rbp) CLOBBER(rdi) CLOBBER(rsi)
	CLOBBER(r12) CLOBBER(r13) CLOBBER(r14) CLOBBER(r15)
	CLOBBER(xmm6) CLOBBER(xmm7) CLOBBER(xmm8) CLOBBER(xmm9) CLOBBER(xmm10)
	CLOBBER(xmm11) CLOBBER(xmm12) CLOBBER(xmm13) CLOBBER(xmm14) CLOBBER(xmm15)
	{"rsi", movsb_forgets_rsi},
#else
	CLOBBER(rbx) CLOBBER(rbp) CLOBBER(r12) CLOBBER(r13) CLOBBER(r14) CLOBBER(r15)
#endif
	{"VZEROUPPER", dirty_ymm, "avx2"},
	{"VZEROUPPER", dirty_zmm, "avx512f"},
};
#undef CLOBBER
// clang-format on

class Probe : public ::testing::TestWithParam<breaker> {};

TEST_P(Probe, NamesTheRuleARoutineBreaks)
{
	if (*GetParam().needs && !(machine::has(GetParam().needs) && can_read_xinuse()))
		GTEST_SKIP() << "needs " << GetParam().needs << " and XGETBV 1";
	unsigned char src[64], dest[64] = {};
	for (size_t i = 0; i < sizeof src; i++)
		src[i] = (unsigned char)(i + 1);
	outcome o = probe(GetParam().fn, dest, src, 13, false);
	EXPECT_EQ(o.result, dest + 13);
	EXPECT_EQ(o.broken, std::vector<std::string>{GetParam().broken});
}

INSTANTIATE_TEST_SUITE_P(BrokenRoutines, Probe, ::testing::ValuesIn(breakers), [](const auto &info) {
	return std::string(info.param.broken) + "_" + std::to_string(info.index);
});

} // namespace
