// The processor decoding given other processors' CPUID and XCR0 values: what
// each one has, what its system saves, how it is named, and which ways it
// runs.  The values are the ones published CPUID dumps show (InstLatx64's
// collection, github.com/InstLatx64/InstLatx64, made with AIDA64 and
// EVEREST), only the leaves the decoding reads; bit positions as Intel's SDM
// and AMD's APM give them.  None of these dumps shows XCR0: the value used
// is every state component the processor can save (CPUID leaf 0xD, subleaf
// 0, EAX, in the same dump), as a system that enables them all sets it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "cpu.h"
#include "ways.h"

namespace {

using machine::cpu_report;

// Leaf 7 subleaf 1 is not in these dumps: it is past the last subleaf
// (subleaf 0's EAX is 0), and a processor returns zeros there.

// Intel Xeon Gold 6154, Skylake-SP: AVX-512, family 6 model 85 (extended
// model 5).  GenuineIntel/GenuineIntel0050654_SkylakeXeon_CPUID.txt.
const cpu_report skylake_sp = {
	{0x00000016, 0x756E6547, 0x6C65746E, 0x49656E69}, // leaf 0
	{0x00050654, 0x00400800, 0x7FFEFBFF, 0xBFEBFBFF}, // leaf 1
	{0x00000000, 0xD39FFFFB, 0x00000008, 0x00000000}, // leaf 7 subleaf 0
	{},                                               // leaf 7 subleaf 1
	{0x80000008, 0x00000000, 0x00000000, 0x00000000}, // leaf 0x80000000
	{{0x65746E49, 0x2952286C, 0x6F655820, 0x2952286E},
	 {0x6C6F4720, 0x31362064, 0x43203435, 0x40205550},
	 {0x302E3320, 0x7A484730, 0x00000000, 0x00000000}},
	0x2FF, // x87, SSE, AVX, MPX, opmask, ZMM, PKRU
};

// Intel Core i7-4770, Haswell desktop: AVX2, no AVX-512, family 6 model 60.
// GenuineIntel/GenuineIntel00306C3_Haswell_CPUID.txt.
const cpu_report haswell = {
	{0x0000000D, 0x756E6547, 0x6C65746E, 0x49656E69},
	{0x000306C3, 0x00100800, 0x7FFAFBFF, 0xBFEBFBFF},
	{0x00000000, 0x000027AB, 0x00000000, 0x00000000},
	{},
	{0x80000008, 0x00000000, 0x00000000, 0x00000000},
	{{0x65746E49, 0x2952286C, 0x726F4320, 0x4D542865},
	 {0x37692029, 0x3737342D, 0x50432030, 0x20402055},
	 {0x30342E33, 0x007A4847, 0x00000000, 0x00000000}},
	0x7, // x87, SSE, AVX
};

// AMD Ryzen 5 3600X, Zen 2 (Matisse): AVX2 without ERMS, family 0xF + 8 =
// 23, model 0x71 = 113, and a brand string padded with spaces.
// AuthenticAMD/AuthenticAMD0870F10_K17_Matisse_01_CPUID.txt.
const cpu_report zen2 = {
	{0x00000010, 0x68747541, 0x444D4163, 0x69746E65},
	{0x00870F10, 0x000C0800, 0x7EF8320B, 0x178BFBFF},
	{0x00000000, 0x219C91A9, 0x00400004, 0x00000000},
	{},
	{0x80000020, 0x68747541, 0x444D4163, 0x69746E65},
	{{0x20444D41, 0x657A7952, 0x2035206E, 0x30303633},
	 {0x2D362058, 0x65726F43, 0x6F725020, 0x73736563},
	 {0x2020726F, 0x20202020, 0x20202020, 0x00202020}},
	0x207, // x87, SSE, AVX, PKRU
};

// Intel Core 2 Duo T5600, Merom: SSE2 and no XSAVE at all (CPUID.1:ECX
// bits 26-28 clear), family 6 model 15, spaces inside its brand string.
// GenuineIntel/GenuineIntel00006F6_Merom_CPUID.txt.
const cpu_report merom = {
	{0x0000000A, 0x756E6547, 0x6C65746E, 0x49656E69},
	{0x000006F6, 0x00020800, 0x0000E3BD, 0xBFEBFBFF},
	{0x00000000, 0x00000000, 0x00000000, 0x00000000},
	{},
	{0x80000008, 0x00000000, 0x00000000, 0x00000000},
	{{0x65746E49, 0x2952286C, 0x726F4320, 0x4D542865},
	 {0x43203229, 0x20205550, 0x20202020, 0x54202020},
	 {0x30303635, 0x20402020, 0x33382E31, 0x007A4847}},
	0, // XSAVE off: XGETBV is not run
};

// Every feature name has() knows.
const char *const known_features[] = {"sse2", "avx2", "avx512f", "avx512bw", "erms",
				      "fsrm", "fzrm", "fsrs",    "fsrc",     "hypervisor"};

std::vector<std::string> names_in(const std::string &list)
{
	std::istringstream in(list);
	std::vector<std::string> names;
	for (std::string name; in >> name;)
		names.push_back(name);
	return names;
}

bool listed(const std::string &list, const std::string &name)
{
	const std::vector<std::string> names = names_in(list);
	return std::find(names.begin(), names.end(), name) != names.end();
}

struct known_cpu {
	const char *name;
	cpu_report cpu;
	const char *model, *signature, *features, *vector_state;
	const char *ways_left_out; // of this build's ways, those it cannot run
};

void PrintTo(const known_cpu &k, std::ostream *os) { *os << k.name; }

const known_cpu known_cpus[] = {
	{"XeonGold6154", skylake_sp, "Intel(R) Xeon(R) Gold 6154 CPU @ 3.00GHz",
	 "GenuineIntel family 6 model 85 stepping 4", "sse2 avx2 avx512f avx512bw erms", "xmm ymm zmm", ""},
	{"Corei7_4770", haswell, "Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz", "GenuineIntel family 6 model 60 stepping 3",
	 "sse2 avx2 erms", "xmm ymm", "avx512_loop"},
	{"Ryzen5_3600X", zen2, "AMD Ryzen 5 3600X 6-Core Processor", "AuthenticAMD family 23 model 113 stepping 0",
	 "sse2 avx2", "xmm ymm", "avx512_loop"},
	{"Core2DuoT5600", merom, "Intel(R) Core(TM)2 CPU         T5600  @ 1.83GHz",
	 "GenuineIntel family 6 model 15 stepping 6", "sse2", "xmm only", "avx2_loop avx512_loop avx2_stream"},
};

class KnownCpus : public ::testing::TestWithParam<known_cpu> {};

TEST_P(KnownCpus, NamedAndSignedAsTheProcessorSays)
{
	const known_cpu &k = GetParam();
	EXPECT_EQ(machine::cpu_model(k.cpu), k.model);
	EXPECT_EQ(machine::cpu_signature(k.cpu), k.signature);
}

// Each system here saves every state its processor has, so has() agrees
// with CPUID on every name.
TEST_P(KnownCpus, HasWhatCpuidLists)
{
	const known_cpu &k = GetParam();
	EXPECT_EQ(machine::cpu_features(k.cpu), k.features);
	EXPECT_EQ(machine::os_vector_state(k.cpu), k.vector_state);
	for (const char *name : known_features)
		EXPECT_EQ(machine::has(k.cpu, name), listed(k.features, name)) << name;
}

TEST_P(KnownCpus, RunTheWaysTheirFeaturesAllow)
{
	const known_cpu &k = GetParam();
	std::string left_out, expected;
	for (const way &w : ways) {
		if (!machine::has(k.cpu, w.needs))
			left_out += std::string(left_out.empty() ? "" : " ") + w.name;
		if (listed(k.ways_left_out, w.name))
			expected += std::string(expected.empty() ? "" : " ") + w.name;
	}
	EXPECT_EQ(left_out, expected);
}

INSTANTIATE_TEST_SUITE_P(Dumps, KnownCpus, ::testing::ValuesIn(known_cpus),
			 [](const ::testing::TestParamInfo<known_cpu> &info) { return std::string(info.param.name); });

// A processor whose system saves less than it could: CPUID still lists
// the features, has() refuses those whose registers would not survive a
// context switch.
struct saved_state_case {
	const char *name;
	cpu_report cpu;
	uint64_t xcr0;
	const char *usable, *unusable, *vector_state;
};

void PrintTo(const saved_state_case &c, std::ostream *os) { *os << c.name; }

const saved_state_case saved_state_cases[] = {
	{"Corei7_4770_SseStateOnly", haswell, 0x3, "sse2 erms", "avx2", "xmm only"},
	{"Corei7_4770_NoXsave", haswell, 0x0, "sse2 erms", "avx2", "xmm only"},
	{"XeonGold6154_NoAvx512State", skylake_sp, 0x7, "sse2 avx2 erms", "avx512f avx512bw", "xmm ymm"},
	{"XeonGold6154_SseStateOnly", skylake_sp, 0x3, "sse2 erms", "avx2 avx512f avx512bw", "xmm only"},
};

class SavedState : public ::testing::TestWithParam<saved_state_case> {};

TEST_P(SavedState, GatesTheVectorFeatures)
{
	const saved_state_case &c = GetParam();
	cpu_report cpu = c.cpu;
	cpu.xcr0 = c.xcr0;
	EXPECT_EQ(machine::os_vector_state(cpu), c.vector_state);
	EXPECT_EQ(machine::cpu_features(cpu), machine::cpu_features(c.cpu)) << "CPUID's list changed with XCR0";
	for (const std::string &name : names_in(c.usable))
		EXPECT_TRUE(machine::has(cpu, name)) << name;
	for (const std::string &name : names_in(c.unusable))
		EXPECT_FALSE(machine::has(cpu, name)) << name;
	EXPECT_TRUE(machine::has(cpu, c.usable));
	EXPECT_FALSE(machine::has(cpu, std::string(c.usable) + " " + c.unusable));
}

INSTANTIATE_TEST_SUITE_P(Xcr0, SavedState, ::testing::ValuesIn(saved_state_cases),
			 [](const ::testing::TestParamInfo<saved_state_case> &info) {
				 return std::string(info.param.name);
			 });

// Lists of names: all must be had; a name has() does not know is a feature
// the processor lacks, even one it has.
TEST(FeatureLists, AllOrNothing)
{
	struct {
		const char *cpu_name;
		const cpu_report &cpu;
		const char *list;
		bool has;
	} const cases[] = {
		{"Xeon Gold 6154", skylake_sp, "", true},
		{"Core 2 Duo T5600", merom, "", true},
		{"Core 2 Duo T5600", merom, "   ", true},
		{"Xeon Gold 6154", skylake_sp, "avx512f avx512bw", true},
		{"Xeon Gold 6154", skylake_sp, "  avx2   erms ", true},
		{"Core i7-4770", haswell, "avx2 avx512f", false},
		{"Core i7-4770", haswell, "avx512f avx2", false},
		{"Xeon Gold 6154", skylake_sp, "avx512vl", false}, // it has it, has() does not know it
		{"Xeon Gold 6154", skylake_sp, "AVX2", false},
		{"Xeon Gold 6154", skylake_sp, "avx", false},
		{"Xeon Gold 6154", skylake_sp, "avx2x", false},
		{"Xeon Gold 6154", skylake_sp, "sse2 nonsense", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(machine::has(c.cpu, c.list), c.has) << c.cpu_name << ": \"" << c.list << "\"";
}

// Past the last leaf a processor reports, what CPUID returns is no feature
// and no name.  With the BIOS's "Limit CPUID Maxval" set, leaf 0 reports 2,
// and past the last basic leaf Intel's processors return its values: for
// the Xeon Gold 6154, leaf 2's (same dump), where bit 5 of EBX is set.
TEST(PastTheLastLeaf, IsNotRead)
{
	cpu_report limited = skylake_sp;
	const machine::cpuid_regs leaf_2 = {0x76036301, 0x00F0B5FF, 0x00000000, 0x00C30000};
	limited.leaf_0.eax = 2;
	limited.leaf_7_0 = limited.leaf_7_1 = leaf_2;
	EXPECT_EQ(machine::cpu_features(limited), "sse2");
	EXPECT_FALSE(machine::has(limited, "avx2"));
	EXPECT_EQ(machine::cpu_signature(limited), "GenuineIntel family 6 model 85 stepping 4");

	cpu_report no_brand = haswell;
	no_brand.leaf_80000000.eax = 0x80000001;
	EXPECT_EQ(machine::cpu_model(no_brand), "unknown (no brand string)");
}

} // namespace
