// The sweep's groups as the scheduler's workload and the verdict's data:
// what rounds.h declares, put together from scheduler.h, visit.cpp and
// verdicts.h, which know nothing of the library's benchmarks.
#include "rounds.h"

#include <algorithm>

#include "host_speed.h"
#include "scheduler.h"
#include "steady.h"
#include "verdicts.h"

namespace rounds {

namespace {

// The run's contests, visited and judged as the scheduler asks.
class contests_workload : public scheduler::workload {
	plan &pl;
	std::vector<contest> &contests;
	// Stretches are numbered from this moment, when the workload is built, which run_all does just
	// before it hands over to the scheduler.
	const double start;
	host_speed::reference reference;

public:
	contests_workload(plan &pl, std::vector<contest> &contests) : pl(pl), contests(contests), start(steady::now())
	{
	}
	size_t groups() const override { return contests.size(); }
	scheduler::standing state(size_t g) const override
	{
		const contest &c = contests[g];
		return {c.rounds, c.seconds, c.lead, c.done()};
	}
	// A visit counts in the stretch it begins in; the first visit of each
	// stretch times the host's reference copy first.
	bool visit(size_t g, int count) override
	{
		// The division truncates: with stretch_seconds 10, a visit beginning 37 s after start
		// falls in stretch 3, and keeps that number even if it runs past 40 s. With
		// stretch_seconds 0 the whole run is stretch 0.
		pl.stretch = pl.stretch_seconds > 0 ? (int)((now() - start) / pl.stretch_seconds) : 0;
		// Comparing with the last entry alone is enough, since the clock never goes back and
		// stretches can only grow. A stretch in which no visit begins gets no entry, so the
		// numbers in host may skip.
		if (pl.host.empty() || pl.host.back().stretch != pl.stretch)
			pl.host.push_back({pl.stretch, reference.rate()});
		return run(pl, contests[g], count);
	}
	void judge(size_t g) override
	{
		// The verdict comes before the release, because whether the group is done, and so may give
		// its buffers back, is known only once decide has set alone or decided.
		decide(pl, contests[g]);
		release(pl, contests[g]);
	}
	double now() const override { return steady::now(); }
	void show(size_t decided, double seconds_left, bool last) override
	{
		pl.run.progress.show(decided, contests.size(), seconds_left, last);
	}
};

verdicts::outcome outcome_of(const contest &c)
{
	verdicts::outcome o;
	o.alone = c.alone, o.leader = c.leader, o.next = c.next, o.lead = c.lead, o.decided = c.decided;
	return o;
}

} // namespace

std::string benchmark_name(const group &g, const way &w)
{
	return std::string(kind_name(g.k)) + "/" + w.name + "/" + g.p->name + "/" + std::to_string(g.size);
}

std::string group_name(const group &g)
{
	return std::string(kind_name(g.k)) + "/" + g.p->name + "/" + std::to_string(g.size) +
	       (g.threads ? "/threads:" + std::to_string(g.threads) : "");
}

// copies is counted per thread, so the bytes are multiplied by the threads; 0 threads means the
// calling thread alone and counts as one. For example, 1000 copies of 4096 bytes by each of 4
// threads in 0.002 s give 8.192e9 bytes a second.
double entrant::rate(size_t round, size_t size, int threads) const
{
	return (double)copies * (double)size * (double)std::max(1, threads) / trials[round].span;
}

void decide(const plan &pl, contest &c)
{
	std::vector<verdicts::way> ways;
	for (const entrant &e : c.entrants) {
		if (!e.measured())
			continue;
		verdicts::way w{e.r->w->name,
				{},
				{},
				{},
				e.remote && e.remote->s.asks(c.g.size),
				e.remote && e.remote->s.way == tune::baseline};
		// trials is indexed by round, so the same position in each way's vectors is the same
		// round, which is what lets the ways be compared side by side. A measured way must
		// therefore hold at least c.rounds trials.
		for (size_t r = 0; r < (size_t)c.rounds; r++) {
			w.rates.push_back(e.rate(r, c.g.size, c.g.threads));
			w.visits.push_back(e.trials[r].visit);
			w.stretches.push_back(e.trials[r].stretch);
		}
		ways.push_back(std::move(w));
	}
	verdicts::outcome o = verdicts::decide(ways, pl.same_code, pl.margin);
	c.alone = o.alone, c.leader = o.leader;
	// With nothing to compare, next, lead and decided keep their earlier values; contest::done()
	// is true through alone.
	if (o.alone)
		return;
	c.next = o.next, c.lead = o.lead, c.decided = o.decided, c.open_settings = o.open_settings;
	c.apart = o.apart;
}

std::string said(const contest &c) { return verdicts::said(outcome_of(c), c.rounds); }

void run_all(plan &pl, std::vector<contest> &contests, int min_rounds, double budget)
{
	contests_workload w(pl, contests);
	std::vector<scheduler::looks> looks = scheduler::run_all(w, min_rounds, budget, pl.margin);
	// The scheduler returns its looks in the order of contests. Buffers still held for the next
	// visit, as an undecided group's may be, are freed here because no more visits follow.
	for (size_t g = 0; g < contests.size(); g++) {
		contests[g].looks = looks[g].counted, contests[g].judged = looks[g].judged;
		contests[g].held.clear();
	}
	pl.run.progress.erase();
}

} // namespace rounds
