// What the tracer counted, in the trace's layout (common/trace_layout.h).
#pragma once

#include "records.h"
#include "trace_layout.h"

#include <optional>
#include <string>
#include <vector>

struct trace_run {
	std::vector<std::string> command; // as given after --
	std::string program;              // where it was found
	uint64_t sample_every;
	const char *clock;
	double ticks_per_second;
	double wall_seconds;
	std::optional<int> exit_status; // when it exited
	std::optional<int> signal;      // when a signal ended it
};

trace_layout::trace trace_of(const trace_run &run, const trace_totals &totals);
