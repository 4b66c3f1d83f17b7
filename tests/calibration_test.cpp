// A warm trial's copies found against a model way of a fixed time a copy,
// whose batches the host pauses now and then: a pause lengthens a batch,
// and must never leave the count short of the trial's length.
#include <gtest/gtest.h>

#include <set>

#include "calibration.h"

namespace {

struct case_ {
	const char *name;
	double per_copy;      // the model way's seconds a copy
	std::set<int> paused; // the batches (from 0) the host pauses
	double pause;         // seconds added to each of them
};

// The copies found, and the batches timed to find them.
std::pair<long long, int> found(const case_ &c, double least)
{
	calibration::search s{least};
	int batch = 0;
	for (;; batch++) {
		double took = (double)s.copies * c.per_copy + (c.paused.count(batch) ? c.pause : 0);
		if (s.took(took))
			return {s.copies, batch + 1};
		EXPECT_LT(batch, 100) << c.name;
		if (batch >= 100)
			return {s.copies, batch + 1};
	}
}

TEST(Calibration, APauseNeverLeavesTheCountShort)
{
	const double least = 1e-3;
	const case_ cases[] = {
		{"no pause", 2e-6, {}, 0},
		{"the first copy paused past the length", 2e-6, {0}, 1.5e-3},
		{"the first two paused", 2e-6, {0, 1}, 1.5e-3},
		{"every other batch paused", 2e-6, {0, 2, 4, 6}, 1.5e-3},
		{"the batch that reaches the length paused", 2e-6, {1}, 5e-3},
		{"its second timing paused instead", 2e-6, {2}, 5e-3},
		{"its last timing paused", 2e-6, {3}, 5e-3},
		{"a pause that only shortens the growth", 2e-6, {0}, 0.5e-3},
		{"a slow way: one copy already lasts the length", 3e-3, {}, 0},
		{"a slow way paused", 3e-3, {0, 1}, 1e-2},
		{"a way just short of the length", 0.99e-3, {0, 1}, 1e-3},
	};
	for (const case_ &c : cases) {
		auto [copies, batches] = found(c, least);
		// as many copies as the length needs, and not a hundred times more
		EXPECT_GE((double)copies * c.per_copy, least) << c.name;
		EXPECT_LE((double)copies * c.per_copy, std::max(least * 150, c.per_copy)) << c.name;
		EXPECT_LE(batches, 10) << c.name;
	}
}

TEST(Calibration, AClockThatReadsNothingGrowsTheCount)
{
	calibration::search s{1e-3};
	for (int i = 0; i < 4; i++)
		EXPECT_FALSE(s.took(0));
	EXPECT_GE(s.copies, 100LL * 100 * 100 * 100);
	while (!s.took(0))
		;
	EXPECT_EQ(s.copies, calibration::most);
}

} // namespace
