// The copy routines keep the platform's calling convention: every register
// the caller owns comes back as it went in, and the direction flag is clear
// on return, also when a string routine was entered with it set.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "abi_probe.h"
#include "functs.h"

static_assert(offsetof(abi_probe, fn) == PROBE_FN);
static_assert(offsetof(abi_probe, dest) == PROBE_DEST);
static_assert(offsetof(abi_probe, src) == PROBE_SRC);
static_assert(offsetof(abi_probe, count) == PROBE_COUNT);
static_assert(offsetof(abi_probe, set_df) == PROBE_SET_DF);
static_assert(offsetof(abi_probe, result) == PROBE_RESULT);
static_assert(offsetof(abi_probe, flags) == PROBE_FLAGS);
static_assert(offsetof(abi_probe, gpr_planted) == PROBE_GPR_PLANTED);
static_assert(offsetof(abi_probe, gpr_seen) == PROBE_GPR_SEEN);
static_assert(offsetof(abi_probe, xmm_planted) == PROBE_XMM_PLANTED);
static_assert(PROBE_NXMM == 0 || offsetof(abi_probe, xmm_seen) == PROBE_XMM_SEEN);

using copy_fn = void *(*)(void *, void *, long long);

extern "C" {
void *leaves_df_set(void *, void *, long long);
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
}

namespace {

// In the order the probe plants them.
#if defined(_WIN32)
const char *const gpr_names[PROBE_NGPR] = {"rbx", "rbp", "rdi", "rsi", "r12", "r13", "r14", "r15"};
#else
const char *const gpr_names[PROBE_NGPR] = {"rbx", "rbp", "r12", "r13", "r14", "r15"};
#endif

constexpr uint64_t rflags_df = 1u << 10;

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
	return o;
}

struct routine {
	const char *name;
	copy_fn fn;
	bool uses_string_moves; // clears DF itself, so may be entered with it set
};

void PrintTo(const routine &r, std::ostream *os) { *os << r.name; }

const routine routines[] = {
	{"movsb", _memcpy, true},
	{"movsd", _memcpy_l, true},
	{"loop8", _memcpy_q, false},
};

class Convention : public ::testing::TestWithParam<routine> {};

TEST_P(Convention, GivesBackEveryCallerRegisterAndAClearDirectionFlag)
{
	const routine r = GetParam();
	std::vector<unsigned char> src(4096 + 13), dest(4096 + 13 + 1, 0);
	for (size_t i = 0; i < src.size(); i++)
		src[i] = (unsigned char)(i * 7 + 1);

	for (long long count : {0LL, 13LL, 4096LL + 13}) {
		for (bool set_df : {false, true}) {
			if (set_df && !r.uses_string_moves)
				continue;
			SCOPED_TRACE(std::string(r.name) + " count " + std::to_string(count) +
				     (set_df ? " entered with DF set" : ""));
			outcome o = probe(r.fn, dest.data(), src.data(), count, set_df);
			EXPECT_EQ(o.result, dest.data() + count);
			EXPECT_EQ(o.broken, std::vector<std::string>{});
			EXPECT_EQ(std::memcmp(dest.data(), src.data(), (size_t)count), 0);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Routines, Convention, ::testing::ValuesIn(routines),
			 [](const auto &info) { return std::string(info.param.name); });

// The probe itself: each routine below breaks the convention in exactly one
// way, and the probe must name exactly that way.
struct breaker {
	const char *broken;
	copy_fn fn;
};

void PrintTo(const breaker &b, std::ostream *os) { *os << "breaks " << b.broken; }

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
};
#undef CLOBBER

class Probe : public ::testing::TestWithParam<breaker> {};

TEST_P(Probe, NamesTheRuleARoutineBreaks)
{
	unsigned char src[64], dest[64] = {};
	for (size_t i = 0; i < sizeof src; i++)
		src[i] = (unsigned char)(i + 1);
	outcome o = probe(GetParam().fn, dest, src, 13, false);
	EXPECT_EQ(o.result, dest + 13);
	EXPECT_EQ(o.broken, std::vector<std::string>{GetParam().broken});
}

INSTANTIATE_TEST_SUITE_P(BrokenRoutines, Probe, ::testing::ValuesIn(breakers),
			 [](const auto &info) {
				 return std::string(info.param.broken) + "_" + std::to_string(info.index);
			 });

} // namespace
