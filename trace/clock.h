// The clock the sampled copies are timed with, and the program's wall time.
#pragma once

#include <cstdint>

enum class sample_clock { rdtsc, monotonic };

// rdtsc where the CPU says its counter is invariant (one rate on every CPU,
// in every power state); CLOCK_MONOTONIC otherwise.
sample_clock choose_sample_clock();
const char *sample_clock_name(sample_clock clock);

struct clock_readings {
	uint64_t monotonic_ns;
	uint64_t tsc;
};
clock_readings read_clocks();
