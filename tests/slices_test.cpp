// A trial timed in slices: what each batch is asked to make, and which
// slices the trial's time rests on, with a clock the test sets.
#include <gtest/gtest.h>

#include <vector>

#include "slices.h"

namespace {

struct case_ {
	const char *name;
	int slices;
	long long copies;
	std::vector<double> took; // each slice's seconds, as the clock gives them
	double expected;          // the trial's seconds
};

TEST(Slices, TheMedianSliceTimesTheSlices)
{
	const case_ cases[] = {
		{"one slice: its whole span", 1, 7, {3.0}, 3.0},
		{"a pause in one slice of five is not the copy's", 5, 10, {1, 1, 40, 1, 1}, 5.0},
		{"two paused slices of five still are not", 5, 10, {1, 9, 1, 9, 1}, 5.0},
		{"three of five are: the trial is slower", 5, 10, {1, 9, 9, 9, 1}, 45.0},
		{"an even count: the two middle slices' mean", 4, 8, {1, 2, 4, 100}, 12.0},
		{"the most slices", slices::most, 32, std::vector<double>(slices::most, 0.5), 8.0},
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
		double seconds = slices::timed(c.slices, c.copies, clock, [&](long long n) { asked.push_back(n); });
		EXPECT_DOUBLE_EQ(seconds, c.expected) << c.name;
		// every slice a batch of its share, and the copies all made
		EXPECT_EQ(asked, std::vector<long long>((size_t)c.slices, c.copies / c.slices)) << c.name;
		EXPECT_EQ(read, (size_t)c.slices + 1) << c.name;
	}
}

TEST(Slices, AsManyAsTheCopiesUpToTheMost)
{
	const std::pair<long long, int> table[] = {{1, 1}, {2, 2}, {15, 15}, {16, 16}, {17, 16}, {1LL << 40, 16}};
	for (auto [copies, slices] : table)
		EXPECT_EQ(slices::of(copies), slices) << copies << " copies";
}

} // namespace
