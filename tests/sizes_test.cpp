// The sizes a sweep copies, for made-up machines: how far the default sizes
// reach for a given largest cache and memory, and which --sizes items are
// sizes at all.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sizes.h"

namespace {

constexpr size_t KiB = 1 << 10, MiB = 1 << 20, GiB = (size_t)1 << 30;
constexpr size_t plenty = 1024 * GiB;

// The powers of two of a default run, with the three other sizes beside.
std::vector<size_t> powers_of_two(const std::vector<size_t> &sizes)
{
	std::vector<size_t> powers;
	std::copy_if(sizes.begin(), sizes.end(), std::back_inserter(powers), [](size_t n) { return !(n & (n - 1)); });
	return powers;
}

struct reach_case {
	const char *machine;
	size_t largest_cache, last_two[2];
};

// The last two sizes are the first whose source and destination together
// take four times the largest cache or more.
const reach_case reaches[] = {
	{"32 MiB L3", 32 * MiB, {64 * MiB, 128 * MiB}},
	{"96 MiB L3", 96 * MiB, {256 * MiB, 512 * MiB}},
	{"an L3 just past a power of two", 32 * MiB + 1, {128 * MiB, 256 * MiB}},
	{"a 1 MiB L2 only", 1 * MiB, {2 * MiB, 4 * MiB}},
	{"1152 MiB of stacked L3", 1152 * MiB, {4 * GiB, 8 * GiB}},
	{"caches unknown, taken as 32 MiB", 0, {64 * MiB, 128 * MiB}},
};

void PrintTo(const reach_case &c, std::ostream *os) { *os << c.machine; }

class DefaultReach : public ::testing::TestWithParam<reach_case> {};

TEST_P(DefaultReach, EndsWithTwoSizesFromMemory)
{
	const reach_case &c = GetParam();
	std::vector<size_t> powers = powers_of_two(sizes::default_warm(c.largest_cache, plenty));
	ASSERT_GE(powers.size(), 2u);
	EXPECT_EQ(powers.front(), 1u);
	for (size_t i = 1; i < powers.size(); i++)
		ASSERT_EQ(powers[i], 2 * powers[i - 1]) << "a power of two is missing";
	EXPECT_EQ(powers[powers.size() - 2], c.last_two[0]);
	EXPECT_EQ(powers.back(), c.last_two[1]);
}

INSTANTIATE_TEST_SUITE_P(Machines, DefaultReach, ::testing::ValuesIn(reaches));

TEST(DefaultSizes, HoldTheTailSizesOnce)
{
	std::vector<size_t> all = sizes::default_warm(32 * MiB, plenty);
	for (size_t n : {13u, 4095u, 65535u})
		EXPECT_EQ(std::count(all.begin(), all.end(), n), 1) << n;
	EXPECT_EQ(all.size(), powers_of_two(all).size() + 3);
}

TEST(DefaultSizes, LeaveOutWhatDoesNotFit)
{
	// Half of 1 GiB holds two buffers of 128 MiB and their pages, not two of
	// 256 MiB.
	std::vector<size_t> all = sizes::default_warm(96 * MiB, 1 * GiB);
	EXPECT_EQ(*std::max_element(all.begin(), all.end()), 128 * MiB);
	EXPECT_TRUE(sizes::fits(128 * MiB, 1 * GiB));
	EXPECT_FALSE(sizes::fits(256 * MiB, 1 * GiB));
	EXPECT_FALSE(sizes::fits(1, 0));
}

struct parse_case {
	const char *item;
	size_t bytes; // 0: not a size
};

const parse_case items[] = {
	{"3000", 3000},
	{"48K", 48 * KiB},
	{"48k", 48 * KiB},
	{"2M", 2 * MiB},
	{"1G", GiB},
	{"1024G", 1024 * GiB},
	{"1025G", 0},
	{"0", 0},
	{"", 0},
	{"K", 0},
	{"4X", 0},
	{"4KB", 4 * KiB},
	{"-1", 0},
	{"1.5M", 0},
	{" 4", 0},
	{"99999999999999", 0},
	{"1099511627776", 1024 * GiB},
	// the spellings other memory benchmarks take, all binary
	{"64KB", 64 * KiB},
	{"64kb", 64 * KiB},
	{"64KiB", 64 * KiB},
	{"64KIB", 64 * KiB},
	{"2MB", 2 * MiB},
	{"2MiB", 2 * MiB},
	{"1GiB", GiB},
	{"64B", 0},
	{"64iB", 0},
	{"64KiBs", 0},
	{"64Ki", 0},
	{"1099511627777", 0},
};

TEST(Parse, BytesWithBinaryUnits)
{
	for (const parse_case &c : items)
		EXPECT_EQ(sizes::parse(c.item), c.bytes) << "'" << c.item << "'";
}

TEST(Name, LargestUnitThatDivides)
{
	EXPECT_EQ(sizes::name(64 * MiB), "64 MiB");
	EXPECT_EQ(sizes::name(4095), "4095 B");
	EXPECT_EQ(sizes::name(1536 * KiB), "1536 KiB");
	EXPECT_EQ(sizes::name(2 * GiB), "2 GiB");
}

} // namespace
