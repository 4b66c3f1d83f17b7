// One visit to a group: its ways checked once, then its thread team (or the
// calling thread alone) pinned, each thread's buffers mapped or kept, each
// way's copies and slices calibrated on the first visit, an untimed copy of
// each way, the rounds in a fresh random order each, and on the first visit
// a checked round after; the trials gathered into the group's entrants.
// Every trial is one of trials.h's, met by all threads at the barriers
// before and after its timed part.
#include <algorithm>
#include <mutex>
#include <thread>

#include "calibration.h"
#include "pinning.h"
#include "rounds.h"
#include "slices.h"
#include "steady.h"
#include "trials.h"

namespace rounds {

namespace {

using trials::stamp;

const char other_failed[] = "another thread of the group could not run";

// A warm trial lasts from one to a few times its least length, as found
// on the group's first visit; one still running at this many times it
// stops early (slices.h).
constexpr double longest_trial = 16;

// What the threads of one visit to a group share.  Trials are laid out by
// round, then by entrant, then by thread, each written by its own thread.
struct visit {
	plan &pl;
	contest &c;
	const int members;
	const int count;
	const bool keep;                        // the buffers, for the next visit
	std::vector<size_t> active;             // entrants that passed their check
	std::vector<std::vector<size_t>> order; // each round's order of active's entries
	threads::spin_barrier barrier;
	std::vector<stamp> stamps;     // [round][entry][member]
	std::vector<stamp> calibrated; // [member], of the calibration trial under way
	std::vector<std::string> wrong;
	// Why an entrant whose copies are another process's could not go on:
	// a --tune child that ended takes its own way out of the run, no other.
	std::vector<std::string> lost;
	std::vector<threads::thread_facts> facts;
	std::vector<double> distance, huge;
	std::mutex m;
	std::string failed; // why the group could not run

	// One thread's trials, one for each of active's entries, and the
	// copies and slices each is made of.
	struct thread_trials {
		std::vector<std::unique_ptr<trials::trial>> of;
		std::vector<long long> copies; // this thread's own, as every thread finds the same
		std::vector<int> slices;
	};

	visit(plan &pl, contest &c, int members, int count, bool keep)
	    : pl(pl), c(c), members(members), count(count), keep(keep), barrier(members), calibrated((size_t)members),
	      facts((size_t)members), distance((size_t)members, 0), huge((size_t)members, -1)
	{
		for (size_t e = 0; e < c.entrants.size(); e++)
			if (!(*c.entrants[e].checked)->failure)
				active.push_back(e);
		stamps.resize((size_t)count * active.size() * (size_t)members);
		wrong.resize(active.size());
		lost.resize(active.size());
		for (int r = 0; r < count; r++) {
			std::vector<size_t> o(active.size());
			for (size_t i = 0; i < o.size(); i++)
				o[i] = i;
			std::shuffle(o.begin(), o.end(), pl.order);
			order.push_back(o);
		}
	}

	void fail(const std::string &why)
	{
		std::lock_guard<std::mutex> hold(m);
		if (failed.empty() || failed == other_failed)
			failed = why;
		barrier.abandon();
	}

	double span(const std::vector<stamp> &s, size_t first) const
	{
		double start = s[first].t0, end = s[first].t1;
		for (size_t i = first + 1; i < first + (size_t)members; i++)
			start = std::min(start, s[i].t0), end = std::max(end, s[i].t1);
		return end - start;
	}

	trials::own_buffers *buffers_of(int i, trials::sighting &sight, std::unique_ptr<trials::own_buffers> &own);
	thread_trials trials_of(trials::own_buffers *b, trials::sighting &sight);
	bool run_trial(thread_trials &t, size_t entry, long long copies, int slices, stamp &s, bool check);
	bool calibrate(int i, thread_trials &t);
	bool timed_rounds(int i, thread_trials &t);
	// One thread's part of a visit.
	void member(int i);
};

// Thread i's buffers, the group's kept ones or its own for this visit;
// none for cold trials, which map their own, or where they could not be
// mapped (the visit then failed).
trials::own_buffers *visit::buffers_of(int i, trials::sighting &sight, std::unique_ptr<trials::own_buffers> &own)
{
	const group &g = c.g;
	if (g.k == kind::cold)
		return nullptr;
	const size_t held = g.calls ? g.calls->area : g.size; // each buffer's bytes
	trials::own_buffers *b = c.held[(size_t)i].get();
	if (!b) {
		own = std::make_unique<trials::own_buffers>(held, g.p->src_offset, g.p->dest_offset, pl.run.advice);
		if (!own->m) {
			fail(own->m.error);
			return nullptr;
		}
		sight.seen.touched(own->before, own->after, own->pages);
		b = own.get();
		if (keep)
			c.held[(size_t)i] = std::move(own);
	}
	trials::note_buffers(sight, b->m.base, b->m.src, b->m.dest, held);
	return b;
}

// The trial of its kind for an entrant, in this thread's buffers b.
std::unique_ptr<trials::trial> trial_of(const group &g, const entrant &e, trials::own_buffers *b,
					const trials::timing &how, trials::sighting &sight, int advice)
{
	size_t src = g.p->src_offset, dest = g.p->dest_offset;
	if (e.remote)
		return trials::remote_trial(*e.remote, g.k, g.size, src, dest);
	if (g.k == kind::cold)
		return trials::cold_trial(e.r->batch, g.size, src, dest, advice, how, &sight);
	if (g.k == kind::flushed)
		return trials::flushed_trial(*b, e.r->batch, g.size, how);
	if (g.k == kind::mix)
		return trials::mix_trial(*b, e.r->replay, *g.calls, how);
	return trials::warm_trial(*b, e.r->batch, g.size, how);
}

// Cycles are counted for the calling thread alone, as the counter was
// opened there.
visit::thread_trials visit::trials_of(trials::own_buffers *b, trials::sighting &sight)
{
	const group &g = c.g;
	bool count_cycles = g.threads == 0 && g.k == kind::warm && pl.run.cycles.counting();
	trials::timing how{longest_trial * pl.trial_seconds, count_cycles ? &pl.run.cycles : nullptr};
	thread_trials t;
	for (size_t entry : active)
		t.of.push_back(trial_of(g, c.entrants[entry], b, how, sight, pl.run.advice));
	t.copies.assign(active.size(), 1);
	t.slices.assign(active.size(), 1);
	return t;
}

// One trial: prepared untimed, timed between the barriers, checked after
// them.
bool visit::run_trial(thread_trials &t, size_t entry, long long copies, int slices, stamp &s, bool check)
{
	trials::trial &one = *t.of[entry];
	// A child's trials run with the sweep's one thread alone.
	bool remote = c.entrants[active[entry]].remote != nullptr && members == 1;
	if (remote && !lost[entry].empty())
		return true;
	if (std::string why = one.prepare(check); !why.empty()) {
		fail(why);
		return false;
	}
	if (!barrier.wait())
		return false;
	std::string why = one.time(copies, slices, s);
	if (!why.empty() && remote) {
		lost[entry] = why;
		return barrier.wait();
	}
	if (!why.empty())
		fail(why);
	if (!barrier.wait() || !why.empty())
		return false;
	if (std::string w = one.check(); !w.empty()) {
		std::lock_guard<std::mutex> hold(m);
		wrong[entry] = "the timed copies left a wrong copy: " + w;
	}
	return true;
}

// A warm trial is a batch of copies long enough for the clock, found on
// the group's first visit (calibration.h) and kept, as the library's
// iteration count.
// Cold and flushed trials are one copy each, as a second would find the
// memory warm.  A mix's trials are passes over its calls, found as a warm
// trial's.  A trial without threads is timed in slices (slices.h), as many
// as it has copies up to the most, and its copies made a whole number of
// them; a team's threads are timed together, from the first one's start to
// the last one's end, which no thread's own slices give.
bool visit::calibrate(int i, thread_trials &t)
{
	bool batched = c.g.k == kind::warm || c.g.k == kind::mix;
	for (size_t entry = 0; entry < active.size(); entry++) {
		entrant &e = c.entrants[active[entry]];
		if (!batched) {
			if (i == 0)
				e.copies = 1;
			continue;
		}
		// Written by thread 0 on the first visit only, after every thread
		// has read it here.
		if (e.copies) {
			t.copies[entry] = e.copies;
			t.slices[entry] = e.slices;
			continue;
		}
		calibration::search found{pl.trial_seconds};
		for (;;) {
			if (!run_trial(t, entry, found.copies, 1, calibrated[(size_t)i], false))
				return false;
			if (!lost[entry].empty())
				break;
			double took = span(calibrated, 0);
			// Every thread has read the same span before any writes
			// the next.
			if (!barrier.wait())
				return false;
			if (found.took(took))
				break;
		}
		long long copies = found.copies;
		if (c.g.threads == 0) {
			t.slices[entry] = slices::of(copies);
			copies = (copies + t.slices[entry] - 1) / t.slices[entry] * t.slices[entry];
		}
		t.copies[entry] = copies;
		if (i == 0)
			e.copies = copies, e.slices = t.slices[entry];
	}
	return true;
}

// A copy of each way before the timed rounds, that each way's first trial
// finds the caches as any later one does (one copy brings every line of
// the buffers back; in a trial of three slices or more the first, which
// its median leaves out, pays for the rest), and on the group's first
// visit a round after, whose copies are checked: clearing the destination
// before each trial would change what a timed trial finds.  Neither is
// kept.  A cold trial finds the same untouched memory in any round, and is
// not checked.
bool visit::timed_rounds(int i, thread_trials &t)
{
	stamp untimed;
	if (c.g.k != kind::cold)
		for (size_t entry : order[0])
			if (!run_trial(t, entry, 1, 1, untimed, false))
				return false;
	for (int r = 0; r < count; r++)
		for (size_t entry : order[(size_t)r]) {
			size_t at = ((size_t)r * active.size() + entry) * (size_t)members + (size_t)i;
			if (!run_trial(t, entry, t.copies[entry], t.slices[entry], stamps[at], false))
				return false;
		}
	if (c.g.k != kind::cold && c.rounds == 0)
		for (size_t entry : order[(size_t)count - 1])
			if (!run_trial(t, entry, t.copies[entry], t.slices[entry], untimed, true))
				return false;
	return true;
}

void visit::member(int i)
{
	std::unique_ptr<pinning::pin> pinned =
		c.g.threads ? std::make_unique<pinning::pin>(pl.cpus[(size_t)i]) : nullptr;
	threads::thread_facts &seen = facts[(size_t)i];
	seen.cpus.insert(pinning::current_cpu());
	if (pinned && !pinned->why.empty())
		return fail(pinned->why);
	trials::sighting sight{seen, distance[(size_t)i], huge[(size_t)i], pl.run.huge_share};
	std::unique_ptr<trials::own_buffers> own; // this visit's alone, where the group keeps none
	trials::own_buffers *b = buffers_of(i, sight, own);
	if (c.g.k != kind::cold && !b)
		return;
	thread_trials t = trials_of(b, sight);
	if (!calibrate(i, t))
		return;
	seen.cpus.insert(pinning::current_cpu());
	if (!timed_rounds(i, t))
		return;
	seen.cpus.insert(pinning::current_cpu());
}

// The bytes of the group's buffers, every thread's.
size_t held_bytes(const contest &c)
{
	return (size_t)std::max(1, c.g.threads) * buffers::mapped_bytes(c.g.calls ? c.g.calls->area : c.g.size);
}

// The visit's trials, each of its rounds one more of each entrant's; or
// why the entrant failed.
void gather(visit &v, contest &c)
{
	const int members = v.members;
	for (size_t entry = 0; entry < v.active.size(); entry++) {
		entrant &e = c.entrants[v.active[entry]];
		if (e.facts.empty())
			e.facts.resize((size_t)members);
		for (int i = 0; i < members; i++)
			e.facts[(size_t)i].merge(v.facts[(size_t)i]);
		double distance = 0, huge = 0;
		for (int i = 0; i < members; i++)
			distance += v.distance[(size_t)i] / members, huge += v.huge[(size_t)i] / members;
		e.distance = distance, e.huge = huge;
		if (!v.failed.empty() || !v.lost[entry].empty() || !v.wrong[entry].empty()) {
			bool wrong = v.failed.empty() && v.lost[entry].empty();
			*e.checked = buffers::check_result{wrong ? buffers::check_result::wrong_copy
								 : buffers::check_result::could_not_run,
							   wrong              ? v.wrong[entry]
							   : v.failed.empty() ? v.lost[entry]
									      : v.failed};
			continue;
		}
		for (int r = 0; r < v.count; r++) {
			size_t first = ((size_t)r * v.active.size() + entry) * (size_t)members;
			auto at = std::find(v.order[(size_t)r].begin(), v.order[(size_t)r].end(), entry);
			entrant::trial t{v.span(v.stamps, first),
					 v.stamps[first].cycles,
					 (int)(at - v.order[(size_t)r].begin()),
					 c.visits,
					 v.pl.stretch,
					 {},
					 {},
					 {}};
			for (int i = 0; i < members; i++) {
				const stamp &s = v.stamps[first + (size_t)i];
				t.own.push_back(s.t1 - s.t0);
				t.faults.push_back(s.faults);
				t.cpu.push_back(s.cpu);
			}
			e.trials.push_back(t);
		}
	}
}

} // namespace

bool run(plan &pl, contest &c, int count)
{
	double began = steady::now();
	// This process's ways checked together, in buffers mapped once for all.
	std::vector<entrant *> local;
	std::vector<copy_fn> copies;
	for (entrant &e : c.entrants)
		if (!*e.checked) {
			if (e.remote)
				*e.checked = e.remote->check(c.g.size, c.g.p->src_offset, c.g.p->dest_offset);
			else if (c.g.calls)
				*e.checked = trials::check_mix(e.r->w->copy, *c.g.calls);
			else
				local.push_back(&e), copies.push_back(e.r->w->copy);
		}
	std::vector<buffers::check_result> checked =
		buffers::check_copies(copies, c.g.size, c.g.p->src_offset, c.g.p->dest_offset);
	for (size_t i = 0; i < local.size(); i++)
		*local[i]->checked = checked[i];
	int members = std::max(1, c.g.threads);
	// Mapping and first touching a large buffer anew for every visit would
	// cost more than its rounds: kept while memory allows.
	if (!c.keeps && c.g.k != kind::cold && pl.held_bytes + held_bytes(c) <= pl.keep_bytes) {
		c.keeps = true;
		pl.held_bytes += held_bytes(c);
	}
	c.held.resize((size_t)members);
	visit v(pl, c, members, count, c.keeps);
	if (v.active.empty())
		return false;
	if (c.g.threads == 0) {
		v.member(0);
	} else {
		std::vector<std::thread> team;
		team.reserve((size_t)members);
		for (int i = 0; i < members; i++)
			team.emplace_back([&v, i] { v.member(i); });
		for (std::thread &t : team)
			t.join();
	}
	gather(v, c);
	c.rounds += count;
	c.visits++;
	c.seconds += steady::now() - began;
	return true;
}

void release(plan &pl, contest &c)
{
	if (!c.done() || !c.keeps)
		return;
	c.held.clear();
	c.keeps = false;
	pl.held_bytes -= held_bytes(c);
}

} // namespace rounds
