// What a run with threads measures: the CPUs its threads take, its thread
// counts, and for --scaling its sizes and how long it will take.
#ifndef COPYBENCH_SCALING_H
#define COPYBENCH_SCALING_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "options.h"
#include "topology.h"

namespace scaling {

struct plan {
	std::vector<int> cpus;                             // thread i's CPU
	std::vector<int> counts;                           // the thread counts to run
	std::vector<std::pair<size_t, std::string>> sizes; // --scaling's, each with its band
	std::string sizes_said;
};

// The CPUs and thread counts of a run given --threads, --cpus or --scaling,
// the CPUs from allowed (the affinity mask) ordered by the layout; the
// line that refuses the run, or "".
std::string choose(const options &o, const topology::layout &l, const std::vector<int> &allowed, plan &p);

// A cache level and its size in bytes, as the library lists them.
struct cache {
	int level;
	size_t size;
};

// --scaling's sizes: for each cache level beyond 2, the largest power of two
// whose footprint (source and destination) is past the level below and,
// at the most threads, still within it; and the smallest whose footprint
// is four times the largest cache or more, copied from memory.  Each with
// the band it stands for; a band with no such size is said in skipped.
std::vector<std::pair<size_t, std::string>> sizes_for(const std::vector<cache> &caches, int most_threads,
						      std::string &skipped);

// Seconds the first rounds of a --scaling run will take, from the rate at
// which this machine maps and first touches memory (bytes a second), a
// trial's least length, the rounds and ways of each group, and the groups:
// (size, threads) pairs.
double seconds(double touch_rate, double trial_seconds, int rounds, size_t ways,
	       const std::vector<std::pair<size_t, int>> &groups);

// Bytes a second this thread maps and first touches fresh memory at.
double touch_rate();

// Bytes a second the C library copies between two buffers of 32 MiB
// already touched: as fast as a mix's passes move their bytes from memory.
double copy_rate();

} // namespace scaling

#endif
