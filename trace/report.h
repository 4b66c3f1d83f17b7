// The trace as JSON, and writing it whole or not at all.
#pragma once

#include "records.h"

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

std::string trace_json(const trace_run &run, const trace_totals &totals);

// Writes text to path through a temporary file beside it and a rename, so
// that path holds either its earlier content or all of text.  Returns ""
// or why it could not.
std::string write_whole(const std::string &path, const std::string &text);
