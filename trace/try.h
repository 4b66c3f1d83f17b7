// copybench-trace --try: the program run in rounds, once under each arm in
// a fresh random order each round, every arm under the same preloaded
// library (try_preload.c), so that only the routine its copies go to
// differs.
#pragma once

#include "try_arms.h"

#include <string>
#include <vector>

struct try_options {
	std::vector<std::string> command; // as given after --
	std::string program;              // where it was found
	std::string out;                  // the JSON file
	std::string library;              // the library to preload
	std::vector<try_arm> arms;        // the C library's own first
	int rounds = 20;
	double budget_seconds = 300;
	bool check = false;
};

// Runs the rounds, writes the JSON and the summary; the exit status.
int run_try(const try_options &o);
