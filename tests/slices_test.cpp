// A trial timed in slices: what each batch is asked to make, which slices
// the trial's time rests on and when it stops early, with a clock the test
// sets.
#include <gtest/gtest.h>

#include <vector>

#include "slices.h"

namespace {

struct case_ {
	const char *name;
	int slices, made; // asked for, and made
	long long copies;
	double longest;           // the trial's seconds before it may stop early
	std::vector<double> took; // each slice's seconds, as the clock gives them
	double expected;          // the trial's seconds
};

TEST(Slices, TheMedianSliceTimesTheSlices)
{
	const double whole = 1e9; // never reached: the trial runs whole
	const case_ cases[] = {
		{"one slice: its whole span", 1, 1, 7, whole, {3.0}, 3.0},
		{"a pause in one slice of five is not the copy's", 5, 5, 10, whole, {1, 1, 40, 1, 1}, 5.0},
		{"two paused slices of five still are not", 5, 5, 10, whole, {1, 9, 1, 9, 1}, 5.0},
		{"three of five are: the trial is slower", 5, 5, 10, whole, {1, 9, 9, 9, 1}, 45.0},
		{"an even count: the two middle slices' mean", 4, 4, 8, whole, {1, 2, 4, 100}, 12.0},
		{"the most slices", slices::most, slices::most, 32, whole, std::vector<double>(slices::most, 0.5), 8.0},
		// A way fifty times slower than calibrated: the median of the
		// slices made stands for all the trial's.
		{"past its longest, the trial stops at three slices", 16, 3, 32, 10, std::vector<double>(16, 50),
		 800.0},
		{"a pause in the first slice: still three", 8, 3, 8, 10, {40, 1, 1, 1, 1, 1, 1, 1}, 8.0},
		{"past the longest after the fifth slice: five made", 8, 5, 8, 10, {1, 2, 2, 2, 4, 1, 1, 1}, 16.0},
		{"exactly at the longest: it goes on", 4, 4, 4, 6, {2, 2, 2, 2}, 8.0},
		{"a trial of two slices always runs whole", 2, 2, 2, 1, {5, 7}, 12.0},
	};
	for (const case_ &c : cases) {
		double t = 100;
		size_t read = 0;
		auto clock = [&] {
			// The first reading starts the first slice; each after ends one.
			if (read++ > 0)
				t += c.took[read - 2];
			return t;
		};
		std::vector<long long> asked;
		slices::timing got =
			slices::timed(c.slices, c.copies, c.longest, clock, [&](long long n) { asked.push_back(n); });
		EXPECT_DOUBLE_EQ(got.seconds, c.expected) << c.name;
		EXPECT_EQ(got.made, c.made) << c.name;
		// every slice made a batch of its share
		EXPECT_EQ(asked, std::vector<long long>((size_t)c.made, c.copies / c.slices)) << c.name;
		EXPECT_EQ(read, (size_t)c.made + 1) << c.name;
	}
}

TEST(Slices, AsManyAsTheCopiesUpToTheMost)
{
	const std::pair<long long, int> table[] = {{1, 1}, {2, 2}, {15, 15}, {16, 16}, {17, 16}, {1LL << 40, 16}};
	for (auto [copies, slices] : table)
		EXPECT_EQ(slices::of(copies), slices) << copies << " copies";
}

} // namespace
