// The sweep's scheduler on groups that time nothing, on a clock the test
// moves: which group it visits when, for how many rounds, when it looks at
// a verdict, and when it stops.  Each fake group costs its seconds a round
// and says at which rounds it is decided; the test reads the log of visits.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "paired.h"
#include "scheduler.h"

namespace {

struct fake_group {
	double round_seconds = 1;   // on the fake clock
	int decided_at = 0;         // the rounds from which a look finds it decided; 0: never
	paired::estimate lead = {}; // what each look finds
	bool fails = false;         // no way of it can run
};

struct event {
	char what; // 'v' a visit, 'j' a look
	size_t group;
	int rounds; // of the visit; at the look
	bool operator==(const event &o) const { return what == o.what && group == o.group && rounds == o.rounds; }
};

std::ostream &operator<<(std::ostream &os, const event &e) { return os << e.what << e.group << ":" << e.rounds; }

class fake_workload : public scheduler::workload {
	std::vector<fake_group> fakes;
	std::vector<scheduler::standing> states;

public:
	double clock = 0;
	std::vector<event> log;
	size_t last_decided = 0;
	bool ended = false;

	explicit fake_workload(std::vector<fake_group> g) : fakes(std::move(g)), states(fakes.size()) {}
	size_t groups() const override { return fakes.size(); }
	scheduler::standing state(size_t g) const override { return states[g]; }
	bool visit(size_t g, int count) override
	{
		EXPECT_FALSE(states[g].done) << "group " << g << " visited once decided";
		log.push_back({'v', g, count});
		if (fakes[g].fails)
			return false;
		states[g].rounds += count;
		states[g].seconds += count * fakes[g].round_seconds;
		clock += count * fakes[g].round_seconds;
		return true;
	}
	void judge(size_t g) override
	{
		log.push_back({'j', g, states[g].rounds});
		scheduler::standing &s = states[g];
		s.lead = fakes[g].lead;
		s.done = fakes[g].fails || (fakes[g].decided_at && s.rounds >= fakes[g].decided_at);
	}
	double now() const override { return clock; }
	void show(size_t decided, double, bool last) override
	{
		EXPECT_FALSE(ended) << "shown after the last";
		last_decided = decided, ended = last;
	}
	std::vector<event> of(size_t g) const
	{
		std::vector<event> mine;
		for (const event &e : log)
			if (e.group == g)
				mine.push_back(e);
		return mine;
	}
};

// A lead with an interval that decides nothing, far from a verdict: wide
// about 1.
paired::estimate far_lead() { return {1.0, 0.5, 2.0, true}; }

// One near a verdict: 1% with an interval of about 2% each side.
paired::estimate near_lead() { return {1.01, 0.99, 1.03, true}; }

TEST(Scheduler, FirstPassesVisitEveryGroupInTurnTwoRoundsAVisit)
{
	// Six first rounds: three passes of two, every group in table order,
	// each looked at right after its last first visit.  All are decided
	// then, so there is nothing more.
	fake_workload w({{1, 6}, {1, 6}, {1, 6}});
	scheduler::run_all(w, 6, 1000, 0.02);
	std::vector<event> want = {{'v', 0, 2}, {'v', 1, 2}, {'v', 2, 2}, {'v', 0, 2}, {'v', 1, 2}, {'v', 2, 2},
				   {'v', 0, 2}, {'j', 0, 6}, {'v', 1, 2}, {'j', 1, 6}, {'v', 2, 2}, {'j', 2, 6}};
	EXPECT_EQ(w.log, want);
	EXPECT_TRUE(w.ended);
	EXPECT_EQ(w.last_decided, 3u);
}

TEST(Scheduler, AnOddFirstCountGoesToTheFirstPasses)
{
	// Five first rounds: two passes, of three and of two.
	fake_workload w({{1, 5}});
	scheduler::run_all(w, 5, 1000, 0.02);
	std::vector<event> want = {{'v', 0, 3}, {'v', 0, 2}, {'j', 0, 5}};
	EXPECT_EQ(w.log, want);
}

TEST(Scheduler, UndecidedGroupLookedAtAgainOnceItsRoundsDouble)
{
	// From 5 rounds: visits of two, the last cut to reach 10 exactly, and
	// a look then; then to 20, and so on.  Looks with an interval are
	// paired::looks at most: at 5, 10, 20, 40 and 80 rounds, then none.
	fake_workload w({{1, 0, far_lead()}});
	std::vector<scheduler::looks> looks = scheduler::run_all(w, 5, 1e9, 0.02);
	std::vector<int> looked, between;
	int visited = 0;
	for (const event &e : w.log)
		if (e.what == 'j') {
			looked.push_back(e.rounds);
		} else if (e.rounds != 2) {
			between.push_back(visited + e.rounds); // the rounds after a visit of other than two
			visited += e.rounds;
		} else {
			visited += e.rounds;
		}
	EXPECT_EQ(looked, (std::vector<int>{5, 10, 20, 40, 80}));
	EXPECT_EQ((int)looked.size(), paired::looks);
	// The first pass of three, and the visit of one that made 10.
	EXPECT_EQ(between, (std::vector<int>{3, 10}));
	EXPECT_EQ(looks[0].counted, paired::looks);
	EXPECT_EQ(looks[0].judged, 80);
}

TEST(Scheduler, LooksWithoutAnIntervalSpendNoneOfTheLooks)
{
	// Never an interval: the group goes on past paired::looks looks, until
	// the budget ends it.
	fake_workload w({{1, 0, {}}});
	std::vector<scheduler::looks> looks = scheduler::run_all(w, 2, 100, 0.02);
	int judged = 0;
	for (const event &e : w.log)
		judged += e.what == 'j';
	EXPECT_GT(judged, paired::looks);
	EXPECT_EQ(looks[0].counted, 0);
}

TEST(Scheduler, BudgetRespectedOnTheClock)
{
	// A second a round, 21 s: the rounds fill the budget and stop there,
	// the last visit cut to the one round left; a last look at them.
	fake_workload w({{1, 0, {}}});
	scheduler::run_all(w, 2, 21, 0.02);
	EXPECT_DOUBLE_EQ(w.clock, 21);
	ASSERT_GE(w.log.size(), 2u);
	EXPECT_EQ(w.log[w.log.size() - 2], (event{'v', 0, 1}));
	EXPECT_EQ(w.log.back(), (event{'j', 0, 21}));
	// Two groups of 3 s a round share 30 s: nothing past the budget but
	// what a visit of whole rounds ends within it.
	fake_workload two({{3, 0, {}}, {3, 0, {}}});
	scheduler::run_all(two, 2, 30, 0.02);
	EXPECT_LE(two.clock, 30);
	EXPECT_GT(two.clock, 30 - 3);
}

TEST(Scheduler, FirstRoundsRunWhateverTheBudget)
{
	fake_workload w({{10, 0, {}}, {10, 0, {}}});
	scheduler::run_all(w, 4, 1, 0.02);
	EXPECT_DOUBLE_EQ(w.clock, 80);
	std::vector<event> want = {{'v', 0, 2}, {'v', 1, 2}, {'v', 0, 2}, {'j', 0, 4}, {'v', 1, 2}, {'j', 1, 4}};
	EXPECT_EQ(w.log, want);
}

TEST(Scheduler, StopsWhenEveryGroupIsDecided)
{
	// Decided at 4 and at 8 rounds: the second has visits until its look
	// at 8, and nothing is visited after, whatever budget is left.
	fake_workload w({{1, 4, near_lead()}, {1, 8, near_lead()}});
	scheduler::run_all(w, 4, 1e6, 0.02);
	std::vector<event> want = {{'v', 0, 2}, {'v', 1, 2}, {'v', 0, 2}, {'j', 0, 4}, {'v', 1, 2},
				   {'j', 1, 4}, {'v', 1, 2}, {'v', 1, 2}, {'j', 1, 8}};
	EXPECT_EQ(w.log, want);
	EXPECT_EQ(w.last_decided, 2u);
	EXPECT_TRUE(w.ended);
}

TEST(Scheduler, NearestAVerdictFirstAndTheHopelessLeftForLast)
{
	// The first group's interval is far too wide for the budget (about
	// 1200 times its rounds' seconds more), the second's near (about
	// three times): the second is visited first, and the first not at all
	// while the second is open; once the second is done, the first is
	// the nearest left and has its visits.
	fake_workload w({{1, 0, far_lead()}, {1, 16, near_lead()}});
	EXPECT_GT(scheduler::to_decide({4, 4, far_lead(), false}, 0.02), 1000);
	EXPECT_LT(scheduler::to_decide({4, 4, near_lead(), false}, 0.02), 20);
	scheduler::run_all(w, 4, 100, 0.02);
	std::vector<event> later(w.log.begin() + 6, w.log.end());
	ASSERT_GE(later.size(), 7u);
	std::vector<event> second = {{'v', 1, 2}, {'v', 1, 2}, {'j', 1, 8}, {'v', 1, 2},
				     {'v', 1, 2}, {'v', 1, 2}, {'v', 1, 2}, {'j', 1, 16}};
	EXPECT_EQ(std::vector<event>(later.begin(), later.begin() + 8), second);
	EXPECT_EQ(later[8], (event{'v', 0, 2}));
}

TEST(Scheduler, AGroupThatCannotRunIsJudgedAndLeftOut)
{
	// Its visits fail: judged once, after its first passes, then never
	// visited again, while the other goes on to its verdict.
	fake_workload w({{1, 0, {}, true}, {1, 8, near_lead()}});
	scheduler::run_all(w, 4, 100, 0.02);
	std::vector<event> want = {{'v', 0, 2}, {'v', 0, 2}, {'j', 0, 0}};
	EXPECT_EQ(w.of(0), want);
	EXPECT_EQ(w.of(1).back(), (event{'j', 1, 8}));
	EXPECT_EQ(w.last_decided, 2u);
}

} // namespace
