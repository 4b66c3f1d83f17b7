// The sweep's paired verdict: the interval's cut against the signed-rank
// test's published critical values, the estimate on rounds whose answer is
// known, and the verdict at the edges of its rule.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "paired.h"

namespace {

TEST(Cut, IsTheSignedRankCriticalValue)
{
	// Two-sided, 1%: the largest T with P(T+ <= T) <= 0.005, as printed in
	// the tables (n = 8 is the first with any; 7 has none, as 1/128 > 0.005).
	const std::pair<long long, long long> table[] = {{7, -1}, {8, 0},   {9, 1},   {10, 3},  {11, 5},
							 {12, 7}, {15, 15}, {16, 19}, {20, 37}, {30, 109}};
	for (auto [n, k] : table)
		EXPECT_EQ(paired::cut(n), k) << n << " pairs";
	// The last exact one, and beyond it the normal approximation:
	// floor(663 - 2.575829 sqrt(51 * 52 * 103 / 24)) for 51 pairs.
	EXPECT_EQ(paired::cut(50), 373);
	EXPECT_EQ(paired::cut(51), 388);
}

std::vector<double> logs(const std::vector<double> &ratios)
{
	std::vector<double> d;
	d.reserve(ratios.size());
	for (double r : ratios)
		d.push_back(std::log(r));
	return d;
}

TEST(HodgesLehmann, NineRoundsByHand)
{
	// d = 1..9 (as logs): 45 Walsh averages, median 5; cut 1, so the
	// interval is from the second smallest (1.5) to the second largest (8.5).
	std::vector<double> d = {1, 2, 3, 4, 5, 6, 7, 8, 9};
	paired::estimate e = paired::hodges_lehmann(d);
	ASSERT_TRUE(e.has_interval);
	EXPECT_DOUBLE_EQ(std::log(e.ratio), 5);
	EXPECT_DOUBLE_EQ(std::log(e.low), 1.5);
	EXPECT_DOUBLE_EQ(std::log(e.high), 8.5);
}

TEST(HodgesLehmann, TiedAndZeroDifferences)
{
	// Ten rounds, six of them exactly level and four 1% apart: the Walsh
	// averages are 21 zeros, 24 halves and 10 ones (of 0.01); cut 3.
	std::vector<double> d = {0, 0, 0, 0, 0, 0, 0.01, 0.01, 0.01, 0.01};
	paired::estimate e = paired::hodges_lehmann(d);
	EXPECT_NEAR(std::log(e.ratio), 0.005, 1e-15);
	EXPECT_DOUBLE_EQ(std::log(e.low), 0);
	EXPECT_NEAR(std::log(e.high), 0.01, 1e-15);
	EXPECT_EQ(paired::judge(e, 0.02), paired::verdict::level);
}

TEST(HodgesLehmann, TooFewRoundsHaveNoInterval)
{
	EXPECT_FALSE(paired::hodges_lehmann(logs(std::vector<double>(7, 1.1))).has_interval);
	EXPECT_EQ(paired::judge(paired::hodges_lehmann(logs(std::vector<double>(7, 1.5))), 0.02),
		  paired::verdict::undecided);
	EXPECT_TRUE(paired::hodges_lehmann(logs(std::vector<double>(8, 1.1))).has_interval);
}

TEST(Judge, AtTheEdgesOfItsRule)
{
	struct {
		double low, high;
		paired::verdict v;
	} cases[] = {
		{0.98, 1.02, paired::verdict::level},      // the margin itself is inside
		{0.979, 1.01, paired::verdict::undecided}, // just past it below, and not above 1
		{1.001, 1.019, paired::verdict::level},    // above 1 but too small to choose by
		{1.001, 1.021, paired::verdict::real},     // above 1, past the margin
		{1.0, 1.05, paired::verdict::undecided},   // touching 1 is no lead
		{1.03, 1.04, paired::verdict::real},
	};
	for (auto c : cases) {
		paired::estimate e{(c.low + c.high) / 2, c.low, c.high, true};
		EXPECT_EQ(paired::judge(e, 0.02), c.v) << c.low << " to " << c.high;
	}
}

TEST(ByVisit, EachVisitsMedianInTurn)
{
	// three visits: two rounds, one, and three with one wild round
	EXPECT_EQ(paired::by_visit({1, 3, 5, 2, 4, 90}, {0, 0, 1, 2, 2, 2}), (std::vector<double>{2, 5, 4}));
	EXPECT_EQ(paired::by_visit({}, {}), std::vector<double>{});
	// A visit's rounds alike, as a tiny copy's speed state holds through a
	// visit: 20% ahead in six of eight visits, level in two.  Sixteen rounds
	// taken as sixteen units call it real; the eight visits do not.
	std::vector<double> d;
	std::vector<int> visit;
	const double state[] = {1.2, 1.2, 1.0, 1.2, 1.2, 1.0, 1.2, 1.2};
	for (int r = 0; r < 16; r++)
		d.push_back(std::log(state[r / 2])), visit.push_back(r / 2);
	EXPECT_EQ(paired::judge(paired::hodges_lehmann(d), 0.02), paired::verdict::real);
	paired::estimate e = paired::hodges_lehmann(paired::by_visit(d, visit));
	EXPECT_EQ(paired::judge(e, 0.02), paired::verdict::undecided);
	EXPECT_DOUBLE_EQ(e.low, 1.0);
}

TEST(ByStretch, EachStretchsMedianOfItsVisits)
{
	const struct {
		std::vector<double> d;
		std::vector<int> visit, stretch;
		std::vector<double> want;
	} table[] = {
		// visits' medians 2, 5, 4, 7; stretches {2, 5} and {4, 7}
		{{1, 3, 5, 2, 4, 90, 7}, {0, 0, 1, 2, 2, 2, 3}, {0, 0, 0, 1, 1, 1, 1}, {3.5, 5.5}},
		// one visit of three rounds counts once in its stretch, not thrice
		{{1, 1, 1, 9, 8}, {0, 0, 0, 1, 2}, {0, 0, 0, 0, 0}, {8}},
		// no stretches: each visit its own
		{{1, 3, 5}, {0, 0, 1}, {}, {2, 5}},
		// a stretch of its own each: as by visit
		{{1, 3, 5, 2}, {0, 0, 1, 2}, {0, 0, 1, 2}, {2, 5, 2}},
	};
	for (const auto &c : table)
		EXPECT_EQ(paired::by_stretch(c.d, c.visit, c.stretch), c.want);
	// 20% ahead in seven of a run's eight stretches and 5% behind in one,
	// two visits each: the sixteen visits call it real, the eight
	// stretches do not, as the lead reversed in one.
	std::vector<double> d;
	std::vector<int> visit, stretch;
	for (int r = 0; r < 32; r++)
		d.push_back(std::log(r / 4 == 5 ? 0.95 : 1.2) + (r % 3) * 1e-3), visit.push_back(r / 2),
			stretch.push_back(r / 4);
	EXPECT_EQ(paired::judge(paired::hodges_lehmann(paired::by_visit(d, visit)), 0.02), paired::verdict::real);
	EXPECT_EQ(paired::judge(paired::hodges_lehmann(paired::by_stretch(d, visit, stretch)), 0.02),
		  paired::verdict::undecided);
}

// Made-up runs whose stretches each carry a state of the host (u, shared by
// the stretch's visits) over a visit's own (v) and a round's own (e), the
// state's spread three times the others': the interval by stretch must
// hold the true lead as often as it says, and by visit it does not.
TEST(ByStretch, CoversAtItsLevelWhereStretchesDiffer)
{
	std::mt19937_64 random(20261221);
	std::normal_distribution<double> state(0, 0.03), own(0, 0.01);
	const double lead = 0.05;
	const int groups = 2000, stretches = 12, visits_a_stretch = 3, rounds_a_visit = 2;
	int by_stretch = 0, by_visit = 0;
	for (int g = 0; g < groups; g++) {
		std::vector<double> d;
		std::vector<int> visit, stretch;
		for (int s = 0; s < stretches; s++) {
			double u = state(random);
			for (int v = 0; v < visits_a_stretch; v++) {
				double w = own(random);
				for (int r = 0; r < rounds_a_visit; r++) {
					d.push_back(lead + u + w + own(random));
					visit.push_back(s * visits_a_stretch + v), stretch.push_back(s);
				}
			}
		}
		auto holds = [&](const paired::estimate &e) {
			return e.has_interval && e.low <= std::exp(lead) && std::exp(lead) <= e.high;
		};
		by_stretch += holds(paired::hodges_lehmann(paired::by_stretch(d, visit, stretch)));
		by_visit += holds(paired::hodges_lehmann(paired::by_visit(d, visit)));
	}
	// 99% promised: 1980 of 2000, less a binomial spread of about 4.5.
	EXPECT_GE(by_stretch, 1960) << "of " << groups;
	EXPECT_LT(by_visit, 1900) << "of " << groups;
}

// A 3% lead under a common twofold swing of the machine's speed: each
// round's two trials share the round's speed, so their ratio keeps the lead.
TEST(HodgesLehmann, FindsAThreePercentLeadThroughATwofoldSwing)
{
	std::vector<double> d;
	for (int r = 0; r < 24; r++) {
		double speed = r % 3 ? 1.0 : 2.0;
		double a = 1.03 * speed * (1 + 0.004 * ((r * 7) % 5 - 2)),
		       b = speed * (1 + 0.003 * ((r * 3) % 4 - 1.5));
		d.push_back(std::log(a / b));
	}
	paired::estimate e = paired::hodges_lehmann(d);
	EXPECT_EQ(paired::judge(e, 0.02), paired::verdict::real);
	EXPECT_NEAR(e.ratio, 1.03, 0.005);
}

} // namespace
