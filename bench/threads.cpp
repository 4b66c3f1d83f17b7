#include "threads.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "flush.h"
#include "pinning.h"
#include "topology.h"

namespace threads {

bool spin_barrier::wait()
{
	unsigned r = round.load(std::memory_order_acquire);
	if (arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
		arrived.store(0, std::memory_order_relaxed);
		round.store(r + 1, std::memory_order_release);
		return !abandoned;
	}
	// Each thread has a CPU of its own: spinning costs no other thread
	// time, and leaves the barrier within a cache line's transfer.
	while (round.load(std::memory_order_acquire) == r)
		if (abandoned.load(std::memory_order_relaxed))
			return false;
		else
			__builtin_ia32_pause();
	return !abandoned;
}

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The wall time of copy number j (or of the batch) of every thread: from
// the first one's start to the last one's end.
double common_span(const team &t, int n, int j)
{
	double start = t.members[0].t0[j], end = t.members[0].t1[j];
	for (int i = 1; i < n; i++) {
		start = std::min(start, t.members[i].t0[j]);
		end = std::max(end, t.members[i].t1[j]);
	}
	return end - start;
}

// A thread's buffers for the warm and flushed copies: mapped by it, and
// first touched by it, every page, before the copy is checked and timed.
struct own_buffers {
	std::unique_ptr<buffers::mapping> m;
	size_t before = 0, after = 0, pages = 0;

	own_buffers(size_t size, const placement &p, int advice)
	    : m(std::make_unique<buffers::mapping>(size, p.src_offset, p.dest_offset, advice))
	{
		if (!*m)
			return;
		before = pages::resident(m->base, m->length, &pages);
		memset(m->base, 0, m->length);
		buffers::fill_pattern(m->src, size);
		after = pages::resident(m->base, m->length, &pages);
	}
};

const char other_failed[] = "another thread of the benchmark could not run";

void note_touch(thread_facts &f, size_t before, size_t after, size_t pages)
{
	f.resident_before = std::max(f.resident_before, before);
	f.resident_after = std::min(f.resident_after, after);
	f.pages = pages;
}

void run(benchmark::State &state, team_state &ts, team &t, copy_fn copy, kind k, size_t size, const placement &p)
{
	const int i = state.thread_index(), n = state.threads();
	team::member &me = t.members[i];
	me = {};
	thread_facts seen;
	// Put back on leaving, when the thread may run the library's next
	// benchmark.
	std::unique_ptr<pinning::pin> pinned =
		ts.cpus.empty() ? nullptr : std::make_unique<pinning::pin>(ts.cpus[(size_t)i]);
	std::string why = pinned ? pinned->why : "";
	seen.cpus.insert(pinning::current_cpu());

	std::call_once(t.checked, [&] {
		ts.run.warm_buffers.make_room((size_t)n * buffers::mapped_bytes(size));
		*t.v = buffers::check_copy(copy, size, p.src_offset, p.dest_offset);
	});
	{
		std::lock_guard<std::mutex> hold(t.m);
		if ((*t.v)->failure)
			why = (*t.v)->why;
	}

	std::unique_ptr<own_buffers> b;
	if (why.empty() && k != kind::cold) {
		b = std::make_unique<own_buffers>(size, p, ts.run.advice);
		if (!*b->m)
			why = b->m->error;
	}
	if (b && why.empty()) {
		note_touch(seen, b->before, b->after, b->pages);
		seen.src_nodes.insert(pages::nodes(b->m->src, size));
		seen.dest_nodes.insert(pages::nodes(b->m->dest, size));
		copy(b->m->dest, b->m->src, (long long)size);
		memset(b->m->dest, 0, size);
		seen.cpus.insert(pinning::current_cpu());
	}
	if (!why.empty()) {
		t.barrier.abandon();
		state.SkipWithError(why.c_str());
	}

	double faults = 0, distance = b ? distance_mod_page(b->m->dest, b->m->src) : 0, huge = -1;
	const benchmark::IterationCount batch = state.max_iterations;
	while (state.KeepRunningBatch(batch)) {
		if (k == kind::warm && !t.barrier.wait()) {
			why = other_failed;
		} else if (k == kind::warm) {
			double f0 = page_faults(), t0 = now();
			for (benchmark::IterationCount j = 0; j < batch; j++) {
				benchmark::DoNotOptimize(copy(b->m->dest, b->m->src, (long long)size));
				benchmark::ClobberMemory();
			}
			double t1 = now();
			faults += page_faults() - f0;
			me.t0[0] = t0, me.t1[0] = t1, me.own = t1 - t0;
		}
		for (benchmark::IterationCount j = 0; k != kind::warm && j < batch; j++) {
			std::unique_ptr<buffers::mapping> fresh;
			unsigned char *src, *dest;
			if (k == kind::cold) {
				fresh = std::make_unique<buffers::mapping>(size, p.src_offset, p.dest_offset,
									   ts.run.advice);
				if (!*fresh) {
					why = fresh->error;
					t.barrier.abandon();
					break;
				}
				src = fresh->src, dest = fresh->dest;
				distance = distance_mod_page(dest, src);
			} else {
				src = b->m->src, dest = b->m->dest;
				flush::evict(src, size);
				flush::evict(dest, size);
			}
			size_t resident_before = 0, pages = 0;
			if (fresh && j == 0)
				resident_before = pages::resident(fresh->base, fresh->length, &pages);
			if (!t.barrier.wait()) {
				why = other_failed;
				break;
			}
			double f0 = page_faults(), t0 = now();
			benchmark::DoNotOptimize(copy(dest, src, (long long)size));
			benchmark::ClobberMemory();
			double t1 = now();
			faults += page_faults() - f0;
			int parity = (int)(j & 1);
			me.t0[parity] = t0, me.t1[parity] = t1, me.own += t1 - t0;
			if (!t.barrier.wait()) {
				why = other_failed;
				break;
			}
			state.SetIterationTime(common_span(t, n, parity));
			if (fresh && j == 0) {
				note_touch(seen, resident_before, pages::resident(fresh->base, fresh->length, &pages),
					   pages);
				seen.src_nodes.insert(pages::nodes(src, size));
				seen.dest_nodes.insert(pages::nodes(dest, size));
				if (ts.run.huge_share)
					huge = ts.run.huge_share(fresh->base);
			}
			seen.cpus.insert(pinning::current_cpu());
		}
		me.bytes = (double)batch * (double)size;
		seen.cpus.insert(pinning::current_cpu());
		if (!why.empty())
			state.SkipWithError(why.c_str());
	}
	// Past the library's barrier at the loop's end: every thread's times
	// are in.
	if (k == kind::warm && !state.error_occurred())
		state.SetIterationTime(common_span(t, n, 0));
	if (b && !state.error_occurred() && k != kind::cold) {
		std::string wrong = buffers::compare_copy(b->m->dest, b->m->src, size);
		if (!wrong.empty()) {
			std::lock_guard<std::mutex> hold(t.m);
			*t.v = buffers::check_result{buffers::check_result::wrong_copy,
						     "the timed copies left a wrong copy: " + wrong};
			state.SkipWithError((*t.v)->why.c_str());
		}
		if (ts.run.huge_share)
			huge = ts.run.huge_share(b->m->base);
	}
	if (!why.empty() && why != other_failed) {
		std::lock_guard<std::mutex> hold(t.m);
		if (!(*t.v)->failure)
			*t.v = buffers::check_result{buffers::check_result::could_not_run, why};
	}
	pinned.reset();
	if (state.error_occurred())
		return;

	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
	state.counters["page_faults_per_copy"] = benchmark::Counter(faults, benchmark::Counter::kAvgIterations);
	state.counters["dest_minus_src_mod_4096"] = benchmark::Counter(distance, benchmark::Counter::kAvgThreads);
	if (ts.run.huge_share)
		state.counters["huge_page_share"] = benchmark::Counter(huge, benchmark::Counter::kAvgThreads);
	{
		std::lock_guard<std::mutex> hold(t.m);
		thread_facts &f = t.facts[(size_t)i];
		f.cpus.insert(seen.cpus.begin(), seen.cpus.end());
		if (seen.pages)
			note_touch(f, seen.resident_before, seen.resident_after, seen.pages);
		f.src_nodes.insert(seen.src_nodes.begin(), seen.src_nodes.end());
		f.dest_nodes.insert(seen.dest_nodes.begin(), seen.dest_nodes.end());
	}
	// Counters are summed over the threads: one thread states these.
	if (i != 0)
		return;
	double slowest = 0, fastest = 0;
	for (int m = 0; m < n; m++) {
		double rate = t.members[m].bytes / t.members[m].own;
		slowest = m == 0 ? rate : std::min(slowest, rate);
		fastest = m == 0 ? rate : std::max(fastest, rate);
	}
	state.counters["slowest_thread_bytes_per_second"] = slowest;
	state.counters["fastest_thread_bytes_per_second"] = fastest;
	state.counters["copies_per_thread"] = (double)batch;
}

const char *const kind_names[] = {"warm", "cold", "flushed"};

std::string joined(const std::set<std::string> &items)
{
	std::string s;
	for (const std::string &item : items)
		s += (s.empty() ? "" : " and ") + item;
	return s;
}

} // namespace

void add(team_state &ts, const way &w, kind k, size_t size, const placement &p, int threads)
{
	std::string name = std::string(kind_names[(int)k]) + "/" + w.name + "/" + p.name + "/" + std::to_string(size);
	auto t = std::make_shared<team>(threads ? threads : 1);
	std::string full = name + "/manual_time" + (threads ? "/threads:" + std::to_string(threads) : "");
	ts.run.verdicts.emplace_back(full, t->v);
	ts.teams.emplace_back(full, t);
	copy_fn copy = w.copy;
	auto *b =
		benchmark::RegisterBenchmark(name.c_str(), [&ts, t, copy, k, size, &p, full](benchmark::State &state) {
			if (state.thread_index() == 0)
				ts.run.progress.calling(full, (long long)state.max_iterations);
			run(state, ts, *t, copy, k, size, p);
		});
	b->UseManualTime();
	if (threads)
		b->Threads(threads);
}

std::vector<std::pair<std::string, std::string>> facts(const team_state &ts)
{
	std::vector<std::pair<std::string, std::string>> lines;
	// Threads not pinned (flushed copies in a run without threads) may
	// move, and are not what these lines are for.
	if (ts.cpus.empty())
		return lines;
	for (const auto &[name, t] : ts.teams) {
		std::lock_guard<std::mutex> hold(t->m);
		std::string cpus, nodes, touch;
		for (size_t i = 0; i < t->facts.size(); i++) {
			const thread_facts &f = t->facts[i];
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
		if (cpus.empty())
			continue;
		lines.emplace_back("ran_on/" + name, cpus);
		lines.emplace_back("page_nodes/" + name, nodes);
		lines.emplace_back("first_touch/" + name, touch);
	}
	return lines;
}

void with_facts::Finalize()
{
	for (const auto &[key, value] : facts(ts))
		benchmark::AddCustomContext(key, value);
	inner->Finalize();
}

} // namespace threads
