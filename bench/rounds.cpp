#include "rounds.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "counters.h"
#include "flush.h"
#include "pages.h"
#include "pinning.h"
#include "slices.h"

namespace rounds {

namespace {

const char *const kind_names[] = {"warm", "cold", "flushed", "mix"};

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// A thread's buffers for warm and flushed trials: mapped by it and first
// touched by it, every page, before anything is timed, so that they lie on
// its memory node.
struct own_buffers {
	buffers::mapping m;
	size_t before = 0, after = 0, pages = 0;

	own_buffers(size_t size, const placement &p, int advice) : m(size, p.src_offset, p.dest_offset, advice)
	{
		if (!m)
			return;
		before = pages::resident(m.base, m.length, &pages);
		memset(m.base, 0, m.length);
		buffers::fill_pattern(m.src, size);
		after = pages::resident(m.base, m.length, &pages);
	}
};

// One thread's start, end and page faults in one trial.
struct stamp {
	double t0 = 0, t1 = 0, faults = 0, cycles = -1;
};

const char other_failed[] = "another thread of the group could not run";

// The rounds of a visit, the first ones and the later: a visit is what
// the verdict counts (paired::by_visit), so a look's rounds are spread
// over as many of them as the first look's are.
constexpr int visit_rounds = 2;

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
	std::vector<threads::thread_facts> facts;
	std::vector<double> distance, huge;
	std::mutex m;
	std::string failed; // why the group could not run

	visit(plan &pl, contest &c, int members, int count, bool keep)
	    : pl(pl), c(c), members(members), count(count), keep(keep), barrier(members), calibrated((size_t)members),
	      facts((size_t)members), distance((size_t)members, 0), huge((size_t)members, -1)
	{
		for (size_t e = 0; e < c.entrants.size(); e++)
			if (!(*c.entrants[e].checked)->failure)
				active.push_back(e);
		stamps.resize((size_t)count * active.size() * (size_t)members);
		wrong.resize(active.size());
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

	// One thread's part of a visit.
	void member(int i);
};

void visit::member(int i)
{
	const group &g = c.g;
	std::unique_ptr<pinning::pin> pinned = g.threads ? std::make_unique<pinning::pin>(pl.cpus[(size_t)i]) : nullptr;
	threads::thread_facts &seen = facts[(size_t)i];
	seen.cpus.insert(pinning::current_cpu());
	if (pinned && !pinned->why.empty())
		return fail(pinned->why);
	std::shared_ptr<own_buffers> b;
	const size_t held = g.calls ? g.calls->area : g.size; // each buffer's bytes
	if (g.k != kind::cold && c.held[(size_t)i]) {
		b = std::static_pointer_cast<own_buffers>(c.held[(size_t)i]);
	} else if (g.k != kind::cold) {
		b = std::make_shared<own_buffers>(held, *g.p, pl.run.advice);
		if (!b->m)
			return fail(b->m.error);
		if (keep)
			c.held[(size_t)i] = b;
		seen.touched(b->before, b->after, b->pages);
	}
	if (b) {
		seen.src_nodes.insert(pages::nodes(b->m.src, held));
		seen.dest_nodes.insert(pages::nodes(b->m.dest, held));
		distance[(size_t)i] = distance_mod_page(b->m.dest, b->m.src);
		if (pl.run.huge_share)
			huge[(size_t)i] = pl.run.huge_share(b->m.base);
	}
	// Cycles are counted for the calling thread alone, as the counter
	// was opened there.
	bool count_cycles = g.threads == 0 && g.k == kind::warm && pl.run.cycles.counting();
	bool batched = g.k == kind::warm || g.k == kind::mix;
	bool first_cold = true;

	// What the last trial left wrong: with a mix, in each call of the last
	// pass through the areas, which no later call overwrote.
	auto wrong_in = [&](const unsigned char *dest, const unsigned char *src) {
		if (!g.calls)
			return buffers::compare_copy(dest, src, g.size);
		const std::vector<mix::call> &calls = g.calls->calls;
		for (size_t k = g.calls->last_lap; k < calls.size(); k++)
			if (std::string w =
				    buffers::compare_copy(dest + calls[k].dest, src + calls[k].src, calls[k].size);
			    !w.empty())
				return "call " + std::to_string(k) + " of the mix (" + std::to_string(calls[k].size) +
				       " bytes): " + w;
		return std::string();
	};

	// One trial: prepared untimed, timed between the barriers, checked
	// after them where asked.
	auto trial = [&](size_t entry, long long copies, int slices, stamp &s, bool check) {
		const entrant &e = c.entrants[active[entry]];
		if (e.remote) {
			// Its copies are its process's, this thread waiting the while.
			if (!barrier.wait())
				return false;
			tune::timed t = e.remote->trial((int)g.k, g.size, g.p->src_offset, g.p->dest_offset, copies,
							slices, check);
			s = {t.t0, t.t1, t.faults, -1};
			if (!t.failed.empty())
				fail(t.failed);
			if (!t.wrong.empty()) {
				std::lock_guard<std::mutex> hold(m);
				wrong[entry] = "the timed copies left a wrong copy: " + t.wrong;
			}
			return barrier.wait() && t.failed.empty();
		}
		std::unique_ptr<buffers::mapping> fresh;
		unsigned char *src, *dest;
		size_t resident_before = 0, pages = 0;
		if (g.k == kind::cold) {
			fresh = std::make_unique<buffers::mapping>(g.size, g.p->src_offset, g.p->dest_offset,
								   pl.run.advice);
			if (!*fresh) {
				fail(fresh->error);
				return false;
			}
			src = fresh->src, dest = fresh->dest;
			if (first_cold)
				resident_before = pages::resident(fresh->base, fresh->length, &pages);
		} else {
			src = b->m.src, dest = b->m.dest;
			if (check)
				memset(dest, 0, held);
			if (g.k == kind::flushed) {
				flush::evict(src, g.size);
				flush::evict(dest, g.size);
			}
		}
		if (!barrier.wait())
			return false;
		if (count_cycles)
			pl.run.cycles.start();
		double f0 = page_faults(), t0 = now();
		slices::timing took =
			slices::timed(slices, copies, longest_trial * pl.trial_seconds, now, [&](long long n) {
				if (g.calls)
					e.r->replay(dest, src, g.calls->calls.data(), g.calls->calls.size(), n);
				else
					e.r->batch(dest, src, g.size, n);
			});
		// A trial stopped early counted the page faults and cycles of the
		// slices it made: stated for the slices asked, as its time is.
		s = {t0, t0 + took.seconds, (page_faults() - f0) * slices / took.made,
		     count_cycles ? pl.run.cycles.stop() * slices / took.made : -1};
		if (!barrier.wait())
			return false;
		if (check && g.k != kind::cold)
			if (std::string w = wrong_in(dest, src); !w.empty()) {
				std::lock_guard<std::mutex> hold(m);
				wrong[entry] = "the timed copies left a wrong copy: " + w;
			}
		if (fresh && first_cold) {
			first_cold = false;
			seen.touched(resident_before, pages::resident(fresh->base, fresh->length, &pages), pages);
			seen.src_nodes.insert(pages::nodes(src, g.size));
			seen.dest_nodes.insert(pages::nodes(dest, g.size));
			distance[(size_t)i] = distance_mod_page(dest, src);
			if (pl.run.huge_share)
				huge[(size_t)i] = pl.run.huge_share(fresh->base);
		}
		return true;
	};

	// A warm trial is a batch of copies long enough for the clock, found on
	// the group's first visit and kept, as the library's iteration count.
	// Cold and flushed trials are one copy each, as a second would find the
	// memory warm.  A mix's trials are passes over its calls, found as a
	// warm trial's.  A trial without threads is timed in slices (slices.h),
	// as many as it has copies up to the most, and its copies made a whole
	// number of them; a team's threads are timed together, from the first
	// one's start to the last one's end, which no thread's own slices give.
	std::vector<long long> copies_of(active.size(), 1); // this thread's own, as every thread finds the same
	std::vector<int> slices_of(active.size(), 1);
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
			copies_of[entry] = e.copies;
			slices_of[entry] = e.slices;
			continue;
		}
		long long copies = 1;
		for (;;) {
			if (!trial(entry, copies, 1, calibrated[(size_t)i], false))
				return;
			double took = span(calibrated, 0);
			// Every thread has read the same span before any writes
			// the next.
			if (!barrier.wait())
				return;
			if (took >= pl.trial_seconds || copies >= (1LL << 40))
				break;
			double grow = took > 0 ? 1.2 * pl.trial_seconds / took : 100;
			copies = std::max(copies + 1, (long long)std::ceil((double)copies * std::min(grow, 100.0)));
		}
		if (g.threads == 0) {
			slices_of[entry] = slices::of(copies);
			copies = (copies + slices_of[entry] - 1) / slices_of[entry] * slices_of[entry];
		}
		copies_of[entry] = copies;
		if (i == 0)
			e.copies = copies, e.slices = slices_of[entry];
	}
	seen.cpus.insert(pinning::current_cpu());
	// A copy of each way before the timed rounds, that each way's first
	// trial finds the caches as any later one does (one copy brings every
	// line of the buffers back; in a trial of three slices or more the
	// first, which its median leaves out, pays for the rest), and on the
	// group's first visit a round after, whose copies are checked:
	// clearing the destination before each trial would change what a timed
	// trial finds.  Neither is kept.  A cold trial finds the same untouched
	// memory in any round, and is not checked.
	stamp untimed;
	if (g.k != kind::cold)
		for (size_t entry : order[0])
			if (!trial(entry, 1, 1, untimed, false))
				return;
	for (int r = 0; r < count; r++)
		for (size_t entry : order[(size_t)r]) {
			size_t at = ((size_t)r * active.size() + entry) * (size_t)members + (size_t)i;
			if (!trial(entry, copies_of[entry], slices_of[entry], stamps[at], false))
				return;
		}
	if (g.k != kind::cold && c.rounds == 0)
		for (size_t entry : order[(size_t)count - 1])
			if (!trial(entry, copies_of[entry], slices_of[entry], untimed, true))
				return;
	seen.cpus.insert(pinning::current_cpu());
}

// A way checked as buffers::check_copy checks it, at each of the mix's most
// frequent sizes and alignments: every one of them would take as long as
// the rounds.
buffers::check_result check_mix(copy_fn copy, const mix::sequence &s)
{
	std::vector<std::pair<size_t, std::array<size_t, 3>>> seen;
	for (const mix::call &c : s.calls) {
		std::array<size_t, 3> key{c.size, c.src % 64, c.dest % 64};
		auto at = std::find_if(seen.begin(), seen.end(), [&](auto &k) { return k.second == key; });
		if (at == seen.end())
			seen.push_back({1, key});
		else
			at->first++;
	}
	std::stable_sort(seen.begin(), seen.end(), [](auto &a, auto &b) { return a.first > b.first; });
	for (size_t i = 0; i < seen.size() && i < 16; i++) {
		auto [size, src, dest] = seen[i].second;
		buffers::check_result r = buffers::check_copy(copy, size, src, dest);
		if (r.failure)
			return r;
	}
	return {};
}

// The bytes of the group's buffers, every thread's.
size_t held_bytes(const contest &c)
{
	return (size_t)std::max(1, c.g.threads) * buffers::mapped_bytes(c.g.calls ? c.g.calls->area : c.g.size);
}

// The seconds more rounds of the group would take to decide it, as its
// last look's interval says: an interval narrows as one over the root of
// the rounds, and the verdict wants it narrower than the lead (real) or
// than the margin less the lead (level).
double to_decide(const plan &pl, const contest &c)
{
	double per_round = c.seconds / c.rounds;
	if (!c.lead.has_interval)
		return per_round * c.rounds;
	double lead = std::fabs(std::log(c.lead.ratio)), half = (std::log(c.lead.high) - std::log(c.lead.low)) / 2;
	double wanted = std::max({std::log1p(pl.margin) - lead, lead, 1e-4});
	return per_round * std::max(0.0, c.rounds * (half / wanted) * (half / wanted) - c.rounds);
}

// A decided group's buffers given back.
void release(plan &pl, contest &c)
{
	if (!c.done() || !c.keeps)
		return;
	c.held.clear();
	c.keeps = false;
	pl.held_bytes -= held_bytes(c);
}

} // namespace

const char *kind_name(kind k) { return kind_names[(int)k]; }

std::string benchmark_name(const group &g, const way &w)
{
	return std::string(kind_names[(int)g.k]) + "/" + w.name + "/" + g.p->name + "/" + std::to_string(g.size);
}

std::string group_name(const group &g)
{
	return std::string(kind_names[(int)g.k]) + "/" + g.p->name + "/" + std::to_string(g.size) +
	       (g.threads ? "/threads:" + std::to_string(g.threads) : "");
}

double entrant::rate(size_t round, size_t size, int threads) const
{
	return (double)copies * (double)size * (double)std::max(1, threads) / trials[round].span;
}

bool run(plan &pl, contest &c, int count)
{
	double began = now();
	for (entrant &e : c.entrants)
		if (!*e.checked)
			*e.checked = e.remote    ? e.remote->check(c.g.size, c.g.p->src_offset, c.g.p->dest_offset)
				     : c.g.calls ? check_mix(e.r->w->copy, *c.g.calls)
						 : buffers::check_copy(e.r->w->copy, c.g.size, c.g.p->src_offset,
								       c.g.p->dest_offset);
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
		if (!v.failed.empty() || !v.wrong[entry].empty()) {
			bool wrong = v.failed.empty();
			*e.checked = buffers::check_result{wrong ? buffers::check_result::wrong_copy
								 : buffers::check_result::could_not_run,
							   wrong ? v.wrong[entry] : v.failed};
			continue;
		}
		for (int r = 0; r < count; r++) {
			size_t first = ((size_t)r * v.active.size() + entry) * (size_t)members;
			auto at = std::find(v.order[(size_t)r].begin(), v.order[(size_t)r].end(), entry);
			entrant::trial t{v.span(v.stamps, first),
					 v.stamps[first].cycles,
					 (int)(at - v.order[(size_t)r].begin()),
					 c.visits,
					 {},
					 {}};
			for (int i = 0; i < members; i++) {
				const stamp &s = v.stamps[first + (size_t)i];
				t.own.push_back(s.t1 - s.t0);
				t.faults.push_back(s.faults);
			}
			e.trials.push_back(t);
		}
	}
	c.rounds += count;
	c.visits++;
	c.seconds += now() - began;
	return true;
}

void decide(const plan &pl, contest &c)
{
	std::vector<const entrant *> in;
	for (const entrant &e : c.entrants) {
		bool shares = false;
		for (const auto &[way, with] : pl.same_code)
			if (way == e.r->w->name)
				for (const entrant &o : c.entrants)
					shares |= o.r->w->name == with && o.measured();
		if (e.measured() && !shares)
			in.push_back(&e);
	}
	c.alone = in.size() < 2;
	if (c.alone)
		return;
	const entrant *ref = in[0];
	for (const entrant *e : in)
		if (std::string(e->r->w->name) == "memcpy")
			ref = e;
	size_t n = (size_t)c.rounds;
	auto logs = [&](const entrant *a, const entrant *b) {
		std::vector<double> d;
		for (size_t r = 0; r < n; r++)
			d.push_back(std::log(a->rate(r, c.g.size, c.g.threads) / b->rate(r, c.g.size, c.g.threads)));
		return d;
	};
	auto median = [](std::vector<double> d) {
		std::sort(d.begin(), d.end());
		return (d[(d.size() - 1) / 2] + d[d.size() / 2]) / 2;
	};
	std::vector<std::pair<double, size_t>> scores;
	for (size_t i = 0; i < in.size(); i++)
		scores.emplace_back(median(logs(in[i], ref)), i);
	// Highest first; of equal scores, the one the table lists first.
	std::stable_sort(scores.begin(), scores.end(), [](auto &a, auto &b) { return a.first > b.first; });
	const entrant *first = in[scores[0].second], *second = in[scores[1].second];
	c.leader = first->r->w->name, c.next = second->r->w->name;
	// The rounds of one visit share more than the host's speed of the
	// moment: a copy of 128 B ran at one of a few speeds a fifth apart,
	// the same for a visit's rounds and another the next visit.  So the
	// visit, not the round, is what the interval counts.
	auto lead = [&](const entrant *a, const entrant *b) {
		std::vector<int> visits;
		for (size_t r = 0; r < n; r++)
			visits.push_back(a->trials[r].visit);
		return paired::hodges_lehmann(paired::by_visit(logs(a, b), visits));
	};
	c.lead = lead(first, second);
	c.decided = paired::judge(c.lead, pl.margin);
	// A tuned memcpy's question is its own: faster, slower or level than
	// memcpy as it is; the group is decided once that is too.
	for (const entrant *e : in)
		if (e->remote && e != ref && std::string(ref->r->w->name) == "memcpy" &&
		    paired::judge(lead(e, ref), pl.margin) == paired::verdict::undecided &&
		    paired::judge(lead(ref, e), pl.margin) == paired::verdict::undecided)
			c.decided = paired::verdict::undecided;
}

std::string said(const contest &c)
{
	std::string rounds = std::to_string(c.rounds) + " rounds";
	if (c.alone)
		return "alone: no other way to compare, " + rounds;
	char ratio[96];
	if (c.lead.has_interval)
		snprintf(ratio, sizeof ratio, "%.3f (%.3f to %.3f)", c.lead.ratio, c.lead.low, c.lead.high);
	else
		snprintf(ratio, sizeof ratio, "%.3f (too few visits for an interval)", c.lead.ratio);
	return std::string(paired::name(c.decided)) + ": " + c.leader + " over " + c.next + ", " + ratio + ", " +
	       rounds;
}

void run_all(plan &pl, std::vector<contest> &contests, int min_rounds, double budget)
{
	double start = now();
	progress_line &progress = pl.run.progress;
	// A look at a group's verdict, on all its rounds so far; one too early
	// for an interval spends none of the confidence.
	auto look = [&](contest &c) {
		decide(pl, c);
		release(pl, c);
		c.looks += c.lead.has_interval, c.judged = c.rounds;
	};
	auto decided = [&] {
		size_t n = 0;
		for (const contest &c : contests)
			n += c.done();
		return n;
	};
	// A host's speed, and how the ways fare against each other, change from
	// one stretch of seconds to the next: a group's rounds are spread over
	// the run in visits of two each, every group visited in turn, so that
	// its verdict rests on many such stretches, not on one or a few.
	const int passes = std::max(1, min_rounds / visit_rounds);
	size_t visits = contests.size() * (size_t)passes, visited = 0;
	auto left = [&] {
		double spent = now() - start;
		if (visited < visits)
			return spent / (double)std::max<size_t>(visited, 1) * (double)(visits - visited);
		return decided() == contests.size() ? 0.0 : std::max(0.0, budget - spent);
	};
	progress.show(0, contests.size(), 0);
	for (int pass = 0; pass < passes; pass++)
		for (contest &c : contests) {
			run(pl, c, min_rounds / passes + (pass < min_rounds % passes));
			visited++;
			// Judged on all its first rounds, not on a part of them.
			if (pass == passes - 1)
				look(c);
			progress.show(decided(), contests.size(), left());
		}
	// Then passes over the undecided, a visit of a few rounds each, and a
	// group looked at again once it has twice the rounds of its last look,
	// at most paired::looks times in all: each look is another chance of a
	// lead that is not there, which the interval's confidence is set for.
	// Each pass takes the groups nearest a verdict first, in seconds, and
	// leaves the ones the rest of the budget could not decide for after
	// them: a budget spent on a few groups of 128 MiB would decide none.
	for (bool more = true; more;) {
		more = false;
		std::vector<std::pair<double, contest *>> open;
		for (contest &c : contests)
			if (!c.done() && c.rounds > 0 && c.looks < paired::looks)
				open.emplace_back(to_decide(pl, c), &c);
		std::stable_sort(open.begin(), open.end(), [](auto &a, auto &b) { return a.first < b.first; });
		for (auto [seconds, cp] : open) {
			contest &c = *cp;
			double per_round = c.seconds / c.rounds, rest = budget - (now() - start);
			if (seconds > rest && cp != open[0].second)
				continue;
			int count = (int)std::min<double>(std::min(visit_rounds, 2 * c.judged - c.rounds),
							  rest / per_round);
			if (count < 1)
				continue;
			// A group whose ways all failed is out of the contest.
			if (!run(pl, c, count) || c.rounds == 2 * c.judged)
				look(c);
			more = true;
			progress.show(decided(), contests.size(), left());
		}
	}
	// The budget spent: a last look at the groups with rounds since theirs.
	for (contest &c : contests) {
		if (!c.done() && c.rounds > c.judged)
			look(c);
		c.held.clear();
	}
	progress.show(decided(), contests.size(), 0, true);
	progress.erase();
}

} // namespace rounds
