// Which group is visited next, for how many rounds, and when the run stops:
// every group a first few rounds in visits of two, each visited in turn,
// then more for the undecided ones nearest a verdict first, each looked at
// again once its rounds have doubled, within the budget.  It drives a
// workload through an interface, so that a test can hand it groups that
// time nothing and a clock of its own.
#ifndef COPYBENCH_SCHEDULER_H
#define COPYBENCH_SCHEDULER_H

#include <cstddef>
#include <vector>

#include "paired.h"

namespace scheduler {

// The rounds of a visit, the first ones and the later: a visit is what
// the verdict counts (paired::by_visit), so a look's rounds are spread
// over as many of them as the first look's are.
inline constexpr int visit_rounds = 2;

// Where one group stands, as its workload says.
struct standing {
	int rounds = 0;        // timed so far
	double seconds = 0;    // spent on it so far
	paired::estimate lead; // as its last look found it
	bool done = false;     // decided, or with fewer than two ways to compare
};

// A group's looks at its verdict: those that had an interval, and the
// rounds of the last.
struct looks {
	int counted = 0, judged = 0;
};

class workload {
public:
	virtual ~workload() = default;
	virtual size_t groups() const = 0;
	virtual standing state(size_t group) const = 0;
	// Runs count more rounds of the group; false where no way of it
	// could run.
	virtual bool visit(size_t group, int count) = 0;
	// Decides the group on all its rounds so far.
	virtual void judge(size_t group) = 0;
	// Seconds on a clock that only goes forward.
	virtual double now() const = 0;
	// After each visit, and once more at the end (last).
	virtual void show(size_t decided, double seconds_left, bool last) = 0;
};

// The seconds more rounds of the group would take to decide it, as its
// last look's interval says.
double to_decide(const standing &s, double margin);

// Runs every group min_rounds rounds, then gives more rounds to the ones
// still undecided, looking again each time theirs have doubled, until each
// is decided, has had paired::looks looks or the budget (seconds from the
// start) is spent; each group's looks.
std::vector<looks> run_all(workload &w, int min_rounds, double budget, double margin);

} // namespace scheduler

#endif
