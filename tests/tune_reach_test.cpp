// The sizes a --tune setting can change, for glibc's thresholds as this
// machine's loader reports them and a few made up: each worked out by hand
// from the paths memcpy takes (REP MOVSB above its start and below its
// stop; non-temporal stores from the threshold on past REP MOVSB's stop,
// above it below REP MOVSB's start; the wider loop from 16 times it).

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "tune.h"

namespace {

constexpr size_t KiB = 1 << 10, MiB = 1 << 20;

// glibc 2.36 on a 32 MiB-L3 AMD machine, as --list-diagnostics says.
constexpr tune::thresholds as_is = {2112, 1 * MiB, 235929600};

struct reach_case {
	const char *what;
	tune::thresholds from, to;
	const char *reach;
};

const reach_case cases[] = {
	{"REP MOVSB's start raised", as_is, {16 * KiB, 1 * MiB, 235929600}, "2113 B to 16 KiB"},
	{"REP MOVSB's start lowered", as_is, {1 * KiB, 1 * MiB, 235929600}, "1025 B to 2112 B"},
	{"REP MOVSB's start raised past its stop", as_is, {2 * MiB, 1 * MiB, 235929600}, "2113 B to 1048575 B"},
	{"REP MOVSB's stop raised", as_is, {2112, 16 * MiB, 235929600}, "1 MiB to 16777215 B"},
	{"non-temporal from 16 MiB: two bands, its own and the wider loop's",
	 as_is,
	 {2112, 1 * MiB, 16 * MiB},
	 "16 MiB to 235929599 B, 256 MiB to 3774873599 B"},
	{"non-temporal from 8 MiB: the bands meet", as_is, {2112, 1 * MiB, 8 * MiB}, "8 MiB to 3774873599 B"},
	{"non-temporal below REP MOVSB's stop: its range is REP MOVSB's all the same",
	 as_is,
	 {2112, 1 * MiB, 16448},
	 "1 MiB to 3774873599 B"},
	{"non-temporal below REP MOVSB's start: above the threshold, not from it",
	 {64 * KiB, 1 * MiB, 32 * KiB},
	 {64 * KiB, 1 * MiB, 16 * KiB},
	 "16385 B to 32 KiB"},
	{"nothing moved", as_is, as_is, "none"},
};

TEST(Reach, SizesWhosePathASettingChanges)
{
	for (const reach_case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(tune::reach_said(tune::reach(c.from, c.to)), c.reach);
		// moving back changes the same sizes
		EXPECT_EQ(tune::reach_said(tune::reach(c.to, c.from)), c.reach);
	}
}

TEST(Reach, AskedAtTheSizesOfItsReachAlone)
{
	tune::setting raised{"memcpy@movsb=16 KiB", "glibc.cpu.x86_rep_movsb_threshold=0x4000", "",
			     tune::reach(as_is, {16 * KiB, 1 * MiB, 235929600})};
	const std::pair<size_t, bool> sizes[] = {{2112, false}, {2113, true}, {16 * KiB, true}, {16 * KiB + 1, false}};
	for (auto [size, asked] : sizes)
		EXPECT_EQ(raised.asks(size), asked) << size;
}

struct joined_case {
	const char *what;
	std::vector<tune::span> spans;
	const char *joined;
};

// The second baseline's sizes: those of every setting, as one list.
TEST(Reach, SpansJoined)
{
	const joined_case cases[] = {
		{"apart, out of order", {{8 * MiB, 16 * MiB}, {2113, 16 * KiB}}, "2113 B to 16 KiB, 8 MiB to 16 MiB"},
		{"overlapping", {{8 * MiB, 3774873599}, {16 * MiB, 235929599}}, "8 MiB to 3774873599 B"},
		{"one after the other", {{2113, 16 * KiB}, {16 * KiB + 1, 32 * KiB}}, "2113 B to 32 KiB"},
		{"every size", {{0, SIZE_MAX}, {2113, 16 * KiB}}, "from 0 B up"},
		{"none", {}, "none"},
	};
	for (const joined_case &c : cases)
		EXPECT_EQ(tune::reach_said(tune::joined(c.spans)), c.joined) << c.what;
}

} // namespace
