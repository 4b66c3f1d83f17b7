// One run of the program for --try: its wall time, and its CPU time with
// its children's, as wait4 gives it.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct try_run_outcome {
	bool ran = false;     // false: it could not be started, error says why
	int wait_status = 0;  // as wait4 gives it, when it ran
	bool stopped = false; // a signal came for the tracer: no more runs
	double wall_seconds = 0, user_seconds = 0, system_seconds = 0;
	std::string error;
};

// Runs path with argv, its environment given the settings (name, value) on
// top of the tracer's, standard input from /dev/null and, when quiet, its
// standard output and error to /dev/null.  A signal a process sends the
// tracer goes on to the program, as for a trace, and stops the rounds.
try_run_outcome run_arm(const std::string &path, const std::vector<std::string> &argv,
			const std::vector<std::pair<std::string, std::string>> &settings, bool quiet);
