/*
 * Turns a plan and its measured contests into a results::run: the rules and the host's figures
 * first, then a group for each contest with a benchmark for each entrant. Entrants that measured
 * nothing are kept, with a reason. record also writes full_name back into the entrants, and facts
 * builds its keys from that name, so record has to run before facts.
 */
#include "rounds.h"

#include <algorithm>
#include <set>
#include <string>

#include "topology.h"

namespace rounds {

results::run record(const plan &pl, std::vector<contest> &contests, int rounds_asked)
{
	results::run out;
	// Filled in by position, so the order here must follow the order of the type's members.
	out.judged = {pl.margin, paired::confidence, paired::looks, pl.stretch_seconds};
	out.host = pl.host;
	out.cycles = pl.run.cycles.counting();
	out.huge = pl.run.huge_share != nullptr;
	out.rounds_asked = rounds_asked;
	for (contest &c : contests) {
		results::group g;
		g.name = group_name(c.g);
		g.kind = kind_name(c.g.k);
		g.placement = c.g.p->name;
		g.size = c.g.size;
		g.threads = c.g.threads;
		g.rounds = c.rounds, g.visits = c.visits, g.looks = c.looks;
		// Distinct stretches over all the entrants' trials: trials in stretches 0, 0 and 2 count
		// as 2.
		std::set<int> stretches;
		for (const entrant &e : c.entrants)
			for (const results::trial &t : e.trials)
				stretches.insert(t.stretch);
		g.stretches = (int)stretches.size();
		// A group with one way to compare is led by it, with no verdict.
		g.leader = c.rounds ? c.leader : "";
		// Otherwise next stays empty, which the report's group_json takes to mean that there is no
		// lead to write.
		if (c.rounds && !c.alone) {
			g.verdict = paired::name(c.decided);
			g.next = c.next;
			g.lead = {c.lead.ratio, c.lead.low, c.lead.high, c.lead.has_interval};
			g.open_settings = c.open_settings;
		}
		for (entrant &e : c.entrants) {
			e.full_name = benchmark_name(c.g, *e.r->w) + "/manual_time" +
				      (c.g.threads ? "/threads:" + std::to_string(c.g.threads) : "");
			results::benchmark b;
			b.name = e.full_name;
			b.way = e.r->w->name;
			// The outer test is for a check that was made, the inner one for a check that failed.
			// A failure other than a wrong copy is recorded as could_not_run.
			if (*e.checked && (*e.checked)->failure)
				b.failed = (*e.checked)->failure == buffers::check_result::wrong_copy
						   ? results::failure::wrong_copy
						   : results::failure::could_not_run;
			// The fallback is set even for a way that has trials; the report reads why only for a
			// benchmark that is not measured.
			b.why = b.failed != results::failure::none ? (*e.checked)->why : "measured nothing";
			b.copies = e.copies;
			b.trials = e.trials;
			b.distance = e.distance, b.huge = e.huge;
			g.ways.push_back(std::move(b));
		}
		out.groups.push_back(std::move(g));
	}
	return out;
}

namespace {

// The set keeps the names sorted and without repeats, so the text does not depend on the order in
// which nodes were seen.
std::string joined(const std::set<std::string> &items)
{
	std::string s;
	for (const std::string &item : items)
		s += (s.empty() ? "" : " and ") + item;
	return s;
}

} // namespace

// Gives up to three lines for each entrant, keyed by its full_name: the CPUs its threads ran on,
// the nodes of their pages, and the resident pages before and after.
std::vector<std::pair<std::string, std::string>> facts(const std::vector<contest> &contests, bool pinned)
{
	std::vector<std::pair<std::string, std::string>> lines;
	// Threads not pinned may move, and are not what these lines are for.
	for (const contest &c : contests)
		for (const entrant &e : c.entrants) {
			// Groups with 0 threads have no team to describe, so they are left out even when
			// pinned.
			if (!pinned || !c.g.threads)
				continue;
			std::string cpus, nodes, touch;
			for (size_t i = 0; i < e.facts.size(); i++) {
				const threads::thread_facts &f = e.facts[i];
				if (f.cpus.empty())
					continue; // it never ran
				std::string thread = "thread " + std::to_string(i) + ": ";
				std::vector<int> on(f.cpus.begin(), f.cpus.end());
				// The separator depends on the text so far and not on i, so a skipped first thread
				// leaves no stray "; " in front.
				cpus += (cpus.empty() ? "" : "; ") + thread + (on.size() == 1 ? "CPU " : "CPUs ") +
					topology::list_name(on);
				nodes += (nodes.empty() ? "" : "; ") + thread + "source on " + joined(f.src_nodes) +
					 ", destination on " + joined(f.dest_nodes);
				touch += (touch.empty() ? "" : "; ") + thread + std::to_string(f.resident_before) +
					 " before, " + std::to_string(f.resident_after) + " after, of " +
					 std::to_string(f.pages);
			}
			// The three texts grow together, so an empty cpus means that the other two are empty
			// as well.
			if (cpus.empty())
				continue;
			lines.emplace_back("ran_on/" + e.full_name, cpus);
			lines.emplace_back("page_nodes/" + e.full_name, nodes);
			lines.emplace_back("first_touch/" + e.full_name, touch);
		}
	return lines;
}

} // namespace rounds
