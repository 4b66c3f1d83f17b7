// copybench-trace --try: the program run in rounds, once under each arm in
// a fresh random order each round, every arm under the same two preloaded
// libraries, the tracing one (preload.c) that counts and samples each call
// and then the one (try_preload.c) it forwards to, so that only the
// routine the copies go to differs.
#pragma once

#include "try_arms.h"

#include <cstdint>
#include <string>
#include <vector>

struct try_options {
	std::vector<std::string> command; // as given after --
	std::string program;              // where it was found
	std::string out;                  // the JSON file
	std::string library;              // the library to preload
	std::string tracing_library;      // preloaded ahead of it
	uint64_t sample_us = 1000;        // the tracing library's sampling period, microseconds of CPU time
	std::vector<try_arm> arms;        // the C library's own first
	int rounds = 20;
	double budget_seconds = 300;
	bool check = false;
};

// Runs the rounds, writes the JSON and the summary; the exit status.
int run_try(const try_options &o);
