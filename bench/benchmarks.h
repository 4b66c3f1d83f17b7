// The benchmarks copybench-sweep registers: warm and cold copies with each
// way, each timed only after a check that the way copies right.
#ifndef COPYBENCH_BENCHMARKS_H
#define COPYBENCH_BENCHMARKS_H

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "buffers.h"
#include "counters.h"
#include "progress.h"
#include "ways.h"

// Whether a benchmark may be timed, empty until its first call: kept across
// repetitions, so that the check runs once, before the first of them.
using verdict = std::optional<buffers::check_result>;

// What the benchmarks of one run share.
struct run_state {
	explicit run_state(size_t memory, int advice = 0) : advice(advice), warm_buffers(memory, advice) {}
	int advice; // madvise's, for every copy's buffers before their first touch; 0 for none
	cycle_counter cycles;
	buffers::mapping_pool warm_buffers; // within memory, the checks' included
	// The share of a mapping that huge pages back, where the run was asked
	// to report it (--hugepages); null otherwise.
	double (*huge_share)(const void *) = nullptr;
	// Each benchmark's verdict under its name, in the order registered: the
	// exit status and the closing lines are read from here.
	std::vector<std::pair<std::string, std::shared_ptr<verdict>>> verdicts;
	progress_line progress;
};

struct placement {
	const char *name;
	size_t src_offset, dest_offset;
};

inline constexpr placement placements[] = {
	{"aligned", 0, 0},
	{"odd", 1, 3},
};

// Marks the benchmark failed, once for all its repetitions: it reports an
// error and no number.
void fail(benchmark::State &state, verdict &v, buffers::check_result why);

// Checks the way once, at the offsets it is timed at; whether it may be timed.
bool copies_right(benchmark::State &state, run_state &run, verdict &v, copy_fn copy, size_t size, size_t src_offset,
		  size_t dest_offset);

double distance_mod_page(const unsigned char *dest, const unsigned char *src);

// Warm: both buffers mapped, filled and copied once untimed before timing,
// so that each timed copy costs only the copy.  The destination is cleared
// between that copy and the timed ones, so that the check after timing sees
// only what the timed copies wrote.
template <auto Copy>
void warm_copy(benchmark::State &state, run_state &run, verdict &v, size_t size, const placement &p)
{
	if (!copies_right(state, run, v, Copy, size, p.src_offset, p.dest_offset))
		return;
	buffers::mapping &m = run.warm_buffers.get(size, p.src_offset, p.dest_offset);
	if (!m)
		return fail(state, v, {buffers::check_result::could_not_run, m.error});
	Copy(m.dest, m.src, (long long)size);
	memset(m.dest, 0, size);

	bool counting = run.cycles.counting();
	if (counting)
		run.cycles.start();
	double faults = page_faults();
	auto t0 = std::chrono::steady_clock::now();
	for (auto _ : state) {
		benchmark::DoNotOptimize(Copy(m.dest, m.src, (long long)size));
		benchmark::ClobberMemory();
	}
	auto t1 = std::chrono::steady_clock::now();
	faults = page_faults() - faults;
	double cycles = counting ? run.cycles.stop() : -1;
	// Wall-clock time, as for the cold copies, and read around the whole
	// loop so that no clock reading lies between two copies: the library's
	// own real time would rename every benchmark.
	state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());

	// The check before timing says nothing of what the timed calls did.
	std::string wrong = buffers::compare_copy(m.dest, m.src, size);
	if (!wrong.empty())
		return fail(state, v,
			    {buffers::check_result::wrong_copy, "the timed copies left a wrong copy: " + wrong});

	double bytes = (double)state.iterations() * (double)size;
	state.SetBytesProcessed((int64_t)bytes);
	state.counters["page_faults_per_copy"] = benchmark::Counter(faults, benchmark::Counter::kAvgIterations);
	state.counters["dest_minus_src_mod_4096"] = distance_mod_page(m.dest, m.src);
	if (cycles >= 0)
		state.counters["cycles_per_byte"] = cycles / bytes;
	if (run.huge_share)
		state.counters["huge_page_share"] = run.huge_share(m.base);
}

// Cold: the first copy into memory never touched, as copybench's first copy
// is.  Fresh memory is mapped for every iteration, outside the timed window;
// only the copy, and the page faults it takes, are timed.
template <auto Copy>
void cold_copy(benchmark::State &state, run_state &run, verdict &v, size_t size, const placement &p)
{
	if (!copies_right(state, run, v, Copy, size, p.src_offset, p.dest_offset))
		return;
	double faults = 0, distance = 0, huge = -1;
	bool huge_read = false;
	for (auto _ : state) {
		buffers::mapping m(size, p.src_offset, p.dest_offset, run.advice);
		if (!m)
			return fail(state, v, {buffers::check_result::could_not_run, m.error});
		distance = distance_mod_page(m.dest, m.src);
		double f0 = page_faults();
		auto t0 = std::chrono::steady_clock::now();
		benchmark::DoNotOptimize(Copy(m.dest, m.src, (long long)size));
		benchmark::ClobberMemory();
		auto t1 = std::chrono::steady_clock::now();
		faults += page_faults() - f0;
		state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
		// Read once: reading smaps costs more than a cold copy.
		if (run.huge_share && !huge_read) {
			huge = run.huge_share(m.base);
			huge_read = true;
		}
	}
	if (run.huge_share)
		state.counters["huge_page_share"] = huge;
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
	state.counters["page_faults_per_copy"] = benchmark::Counter(faults, benchmark::Counter::kAvgIterations);
	state.counters["dest_minus_src_mod_4096"] = distance;
}

// A way's two benchmark functions, made for its routine at compile time, so
// that the timed loop calls the routine directly.
using benchmark_fn = void (*)(benchmark::State &, run_state &, verdict &, size_t, const placement &);
struct way_runner {
	const way *w;
	benchmark_fn warm, cold;
};

template <const auto &Table, size_t... I>
std::vector<way_runner> runners(std::index_sequence<I...>)
{
	return {way_runner{&Table[I], warm_copy<Table[I].copy>, cold_copy<Table[I].copy>}...};
}

// Every way of a table of ways, with its runner.
template <const auto &Table>
std::vector<way_runner> runners_of()
{
	return runners<Table>(std::make_index_sequence<std::size(Table)>());
}

// The ways beside the table's that this build holds: none in the program,
// ways that are wrong on purpose in its tests' build.
std::vector<way_runner> extra_ways();

// Every way of the build, the table's first.
std::vector<way_runner> all_ways();

// The names the library gives the benchmarks registered, each timed on the
// wall clock by hand.
std::vector<std::string> benchmark_names(const run_state &run);

// Registers warm copies of each chosen way at every placement and size, and
// cold ones, aligned, all timed on the wall clock.
void register_benchmarks(run_state &run, const std::vector<way_runner> &chosen, const std::vector<size_t> &warm_sizes,
			 const std::vector<size_t> &cold_sizes);

#endif
