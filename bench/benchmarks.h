// What the sweep's trials are made of: the ways with their timed loops, the
// placements, and what every benchmark of a run shares.
#ifndef COPYBENCH_BENCHMARKS_H
#define COPYBENCH_BENCHMARKS_H

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "buffers.h"
#include "counters.h"
#include "mix.h"
#include "progress.h"
#include "ways.h"

// Whether a benchmark may be timed, empty until it is checked: a way is
// checked once, before its first trial.
using verdict = std::optional<buffers::check_result>;

// What the benchmarks of one run share.
struct run_state {
	explicit run_state(int advice = 0) : advice(advice) {}
	int advice; // madvise's, for every copy's buffers before their first touch; 0 for none
	cycle_counter cycles;
	// The share of a mapping that huge pages back, where the run was asked
	// to report it (--hugepages); null otherwise.
	double (*huge_share)(const void *) = nullptr;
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

double distance_mod_page(const unsigned char *dest, const unsigned char *src);

// A trial's copies: copies calls of the way, each a direct call of its
// routine, made at compile time for each way, with nothing between two
// calls that the compiler could drop or move.
using batch_fn = void (*)(unsigned char *dest, unsigned char *src, size_t size, long long copies);

template <auto Copy>
void batch(unsigned char *dest, unsigned char *src, size_t size, long long copies)
{
	for (long long j = 0; j < copies; j++) {
		benchmark::DoNotOptimize(Copy(dest, src, (long long)size));
		benchmark::ClobberMemory();
	}
}

// A pass over a traced program's mix of calls, passes times: each call
// copies its size between its places in the two areas.
using replay_fn = void (*)(unsigned char *dest, unsigned char *src, const mix::call *calls, size_t n, long long passes);

template <auto Copy>
void replay(unsigned char *dest, unsigned char *src, const mix::call *calls, size_t n, long long passes)
{
	for (long long j = 0; j < passes; j++)
		for (const mix::call *c = calls; c != calls + n; c++) {
			benchmark::DoNotOptimize(Copy(dest + c->dest, src + c->src, (long long)c->size));
			benchmark::ClobberMemory();
		}
}

struct way_runner {
	const way *w;
	batch_fn batch;
	replay_fn replay;
};

template <const auto &Table, size_t... I>
std::vector<way_runner> runners(std::index_sequence<I...>)
{
	return {way_runner{&Table[I], batch<Table[I].copy>, replay<Table[I].copy>}...};
}

// Every way of a table of ways, with its timed loop.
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

#endif
