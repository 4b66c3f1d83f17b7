/*
 * Registers one library benchmark for each entrant, which replays the trials already measured for
 * it instead of copying anything, and turns the facts of pinned threads into lines of text.
 * publish sets each entrant's full_name and facts builds its keys from it, so publish has to come
 * first. The registered callbacks keep pointers to the entrants, so the contests must stay alive
 * and unmoved until the library has run them. with_context::Finalize adds its lines to the
 * library's context before the inner reporter finishes.
 */
#include "rounds.h"

#include <algorithm>
#include <set>

#include "topology.h"

namespace rounds {

void publish(run_state &run, std::vector<contest> &contests)
{
	for (contest &c : contests)
		for (entrant &e : c.entrants) {
			// With 4 threads the name ends in /manual_time/threads:4, with 0 threads in
			// /manual_time alone.
			e.full_name = benchmark_name(c.g, *e.r->w) + "/manual_time" +
				      (c.g.threads ? "/threads:" + std::to_string(c.g.threads) : "");
			run.verdicts.emplace_back(e.full_name, e.checked);
			// Which round each thread reports next: each thread counts its
			// own calls.
			auto calls = std::make_shared<std::vector<size_t>>((size_t)std::max(1, c.g.threads), 0);
			// Copied by value into the callback, which runs after this loop has moved on; the
			// entrant is reached by pointer instead.
			const group g = c.g;
			const entrant *ep = &e;
			bool huge = run.huge_share != nullptr;
			auto *b = benchmark::RegisterBenchmark(
				benchmark_name(c.g, *e.r->w).c_str(), [ep, g, calls, huge](benchmark::State &state) {
					const entrant &e = *ep;
					const size_t i = (size_t)state.thread_index();
					// An entrant without a measurement still gets its row, as an error: the
					// check's reason where there is one. Returning here also keeps the modulo
					// below from dividing by zero trials.
					if (!e.measured()) {
						state.SkipWithError(*e.checked ? (*e.checked)->why.c_str()
									       : "measured nothing");
						return;
					}
					// With 3 trials a thread's calls report trials 0, 1, 2 and then 0 again. Each
					// thread moves only its own slot, so no lock is needed.
					const entrant::trial &t = e.trials[(*calls)[i]++ % e.trials.size()];
					// The empty loop only uses up the iterations, so that the library counts
					// e.copies for this thread.
					while (state.KeepRunningBatch(e.copies)) {
					}
					// The recorded span stands in for the time of the loop above, which did no
					// work.
					state.SetIterationTime(t.span);
					double bytes = (double)e.copies * (double)g.size;
					state.SetBytesProcessed((int64_t)bytes);
					state.counters["page_faults_per_copy"] =
						benchmark::Counter(t.faults[i], benchmark::Counter::kAvgIterations);
					// Each thread states the same value and the library divides the sum by the
					// threads: 4 threads at position 2 give 8 / 4 = 2.
					state.counters["position_in_round"] =
						benchmark::Counter(t.position, benchmark::Counter::kAvgThreads);
					state.counters["visit"] =
						benchmark::Counter(t.visit, benchmark::Counter::kAvgThreads);
					state.counters["dest_minus_src_mod_4096"] =
						benchmark::Counter(e.distance, benchmark::Counter::kAvgThreads);
					// A negative figure means that no cycles were counted.
					if (t.cycles >= 0)
						state.counters["cycles_per_byte"] = t.cycles / bytes;
					if (huge)
						state.counters["huge_page_share"] =
							benchmark::Counter(e.huge, benchmark::Counter::kAvgThreads);
					// Counters are summed over the threads: one thread
					// states these.
					if (i != 0 || (g.threads == 0 && g.k != kind::flushed))
						return;
					// These are times, so the longest one gives the slowest thread's rate.
					auto [quickest, longest] = std::minmax_element(t.own.begin(), t.own.end());
					state.counters["slowest_thread_bytes_per_second"] = bytes / *longest;
					state.counters["fastest_thread_bytes_per_second"] = bytes / *quickest;
					state.counters["copies_per_thread"] = (double)e.copies;
				});
			b->UseManualTime();
			// Unmeasured (a listing, a way that failed its check): the
			// library's own counts, which name nothing.
			if (e.measured())
				b->Iterations(e.copies)->Repetitions((int)e.trials.size());
			if (c.g.threads)
				b->Threads(c.g.threads);
		}
}

namespace {

// Nodes "0" and "1" give "0 and 1"; an empty set gives an empty string.
std::string joined(const std::set<std::string> &items)
{
	std::string s;
	for (const std::string &item : items)
		s += (s.empty() ? "" : " and ") + item;
	return s;
}

} // namespace

std::vector<std::pair<std::string, std::string>> facts(const std::vector<contest> &contests, bool pinned)
{
	std::vector<std::pair<std::string, std::string>> lines;
	// Threads not pinned may move, and are not what these lines are for.
	for (const contest &c : contests)
		for (const entrant &e : c.entrants) {
			if (!pinned || !c.g.threads)
				continue;
			std::string cpus, nodes, touch;
			for (size_t i = 0; i < e.facts.size(); i++) {
				const threads::thread_facts &f = e.facts[i];
				if (f.cpus.empty())
					continue; // it never ran
				std::string thread = "thread " + std::to_string(i) + ": ";
				std::vector<int> on(f.cpus.begin(), f.cpus.end());
				cpus += (cpus.empty() ? "" : "; ") + thread + (on.size() == 1 ? "CPU " : "CPUs ") +
					topology::list_name(on);
				nodes += (nodes.empty() ? "" : "; ") + thread + "source on " + joined(f.src_nodes) +
					 ", destination on " + joined(f.dest_nodes);
				touch += (touch.empty() ? "" : "; ") + thread + std::to_string(f.resident_before) +
					 " before, " + std::to_string(f.resident_after) + " after, of " +
					 std::to_string(f.pages);
			}
			// When no thread ran, the entrant gets none of the three lines.
			if (cpus.empty())
				continue;
			lines.emplace_back("ran_on/" + e.full_name, cpus);
			lines.emplace_back("page_nodes/" + e.full_name, nodes);
			lines.emplace_back("first_touch/" + e.full_name, touch);
		}
	return lines;
}

void with_context::Finalize()
{
	for (const auto &[key, value] : lines)
		benchmark::AddCustomContext(key, value);
	inner->Finalize();
}

} // namespace rounds
