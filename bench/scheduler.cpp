#include "scheduler.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace scheduler {

namespace {

// One run of the scheduler over a workload.
struct schedule {
	workload &w;
	const double budget, margin, start;
	std::vector<looks> seen;
	size_t visits = 0, visited = 0; // of the first passes

	schedule(workload &w, double budget, double margin)
	    : w(w), budget(budget), margin(margin), start(w.now()), seen(w.groups())
	{
	}

	// A look at a group's verdict, on all its rounds so far; one too early
	// for an interval spends none of the confidence.
	void look(size_t g)
	{
		w.judge(g);
		standing s = w.state(g);
		seen[g].counted += s.lead.has_interval, seen[g].judged = s.rounds;
	}

	size_t decided() const
	{
		size_t n = 0;
		for (size_t g = 0; g < seen.size(); g++)
			n += w.state(g).done;
		return n;
	}

	double left() const
	{
		double spent = w.now() - start;
		if (visited < visits)
			return spent / (double)std::max<size_t>(visited, 1) * (double)(visits - visited);
		return decided() == seen.size() ? 0.0 : std::max(0.0, budget - spent);
	}

	void first_passes(int min_rounds);
	bool later_pass();
};

// A host's speed, and how the ways fare against each other, change from
// one stretch of seconds to the next: a group's rounds are spread over the
// run in visits of two each, every group visited in turn, so that its
// verdict rests on many such stretches, not on one or a few.
void schedule::first_passes(int min_rounds)
{
	const int passes = std::max(1, min_rounds / visit_rounds);
	visits = seen.size() * (size_t)passes;
	for (int pass = 0; pass < passes; pass++)
		for (size_t g = 0; g < seen.size(); g++) {
			w.visit(g, min_rounds / passes + (pass < min_rounds % passes));
			visited++;
			// Judged on all its first rounds, not on a part of them.
			if (pass == passes - 1)
				look(g);
			w.show(decided(), left(), false);
		}
}

// A pass over the undecided, a visit of a few rounds each, and a group
// looked at again once it has twice the rounds of its last look, at most
// paired::looks times in all: each look is another chance of a lead that
// is not there, which the interval's confidence is set for.  A pass takes
// the groups nearest a verdict first, in seconds, and leaves the ones the
// rest of the budget could not decide for after them: a budget spent on a
// few groups of 128 MiB would decide none.  Whether it visited any.
bool schedule::later_pass()
{
	bool more = false;
	std::vector<std::pair<double, size_t>> open;
	for (size_t g = 0; g < seen.size(); g++)
		if (standing s = w.state(g); !s.done && s.rounds > 0 && seen[g].counted < paired::looks)
			open.emplace_back(to_decide(s, margin), g);
	std::stable_sort(open.begin(), open.end(), [](auto &a, auto &b) { return a.first < b.first; });
	for (auto [seconds, g] : open) {
		standing s = w.state(g);
		double per_round = s.seconds / s.rounds, rest = budget - (w.now() - start);
		if (seconds > rest && g != open[0].second)
			continue;
		int count =
			(int)std::min<double>(std::min(visit_rounds, 2 * seen[g].judged - s.rounds), rest / per_round);
		if (count < 1)
			continue;
		// A group whose ways all failed is out of the contest.
		if (!w.visit(g, count) || w.state(g).rounds == 2 * seen[g].judged)
			look(g);
		more = true;
		w.show(decided(), left(), false);
	}
	return more;
}

} // namespace

// An interval narrows as one over the root of the rounds, and the verdict
// wants it narrower than the lead (real) or than the margin less the lead
// (level).
double to_decide(const standing &s, double margin)
{
	double per_round = s.seconds / s.rounds;
	if (!s.lead.has_interval)
		return per_round * s.rounds;
	double lead = std::fabs(std::log(s.lead.ratio)), half = (std::log(s.lead.high) - std::log(s.lead.low)) / 2;
	double wanted = std::max({std::log1p(margin) - lead, lead, 1e-4});
	return per_round * std::max(0.0, s.rounds * (half / wanted) * (half / wanted) - s.rounds);
}

std::vector<looks> run_all(workload &w, int min_rounds, double budget, double margin)
{
	schedule run(w, budget, margin);
	w.show(0, 0, false);
	run.first_passes(min_rounds);
	while (run.later_pass()) {
	}
	// The budget spent: a last look at the groups with rounds since theirs.
	for (size_t g = 0; g < run.seen.size(); g++)
		if (standing s = w.state(g); !s.done && s.rounds > run.seen[g].judged)
			run.look(g);
	w.show(run.decided(), 0, true);
	return run.seen;
}

} // namespace scheduler
