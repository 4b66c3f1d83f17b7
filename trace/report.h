// What the tracer counted, in the trace's layout (common/trace_layout.h).
#pragma once

#include "records.h"
#include "trace_layout.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct trace_run {
	std::vector<std::string> command; // as given after --
	std::string program;              // where it was found
	double sample_period_seconds;
	double wall_seconds;
	double cpu_seconds;             // the program's and its waited-for children's, user and system
	std::optional<int> exit_status; // when it exited
	std::optional<int> signal;      // when a signal ended it
};

trace_layout::trace trace_of(const trace_run &run, const trace_totals &totals);

// The 95% Wilson score interval of a share of in samples out of all.
std::pair<double, double> wilson_interval(uint64_t in, uint64_t all);

// Why a process's CPU time was not sampled throughout, or none where it was.
std::optional<std::string> sampling_off(uint64_t sampling, uint64_t sampler);

// The trace's name for a record's trace_sampler, none for TRACE_SAMPLER_NONE.
std::optional<trace_layout::sampler> sampler_of(uint64_t sampler);
