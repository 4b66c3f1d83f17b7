// A run laid out before anything is timed: what its command line asks, the
// ways it compares, the copies it makes and the groups they form, each fact
// of them kept in the run's record for its context.
#ifndef COPYBENCH_PLAN_H
#define COPYBENCH_PLAN_H

#include <memory>
#include <string>
#include <vector>

#include "benchmarks.h"
#include "mix.h"
#include "options.h"
#include "pages.h"
#include "pinning.h"
#include "results.h"
#include "rounds.h"
#include "scaling.h"
#include "topology.h"
#include "tune.h"

// What a run is asked to do, from its command line.
struct request {
	std::vector<char *> args; // the library's, once the program's own are taken out
	std::string filter_error; // why --benchmark_filter did not compile, or ""
	options o;
	run_flags f;
	pages::huge huge = pages::huge::as_kernel;
	bool threaded = false;
	std::vector<int> allowed; // the CPUs this process may run on
	topology::layout layout;
	scaling::plan threads;
};

// The status of a run that ends before it measures, or go_on.
constexpr int go_on = -1;

// The ways a run compares, and what holds them.
struct way_choice {
	std::unique_ptr<pinning::pin> held;  // the thread of a run without threads, on its CPU
	std::vector<tune::setting> settings; // --tune's, whose strings the tuned ways point into
	std::vector<way> tuned_ways;         // each setting a way
	std::vector<way_runner> tuned;
	std::vector<std::unique_ptr<tune::child>> children; // each setting's process
	std::vector<way_runner> chosen;                     // in the table's order, the tuned last
};

// What a run copies: its sizes, and a traced program's mix.
struct copies_plan {
	std::vector<size_t> warm, cold;
	mix::sequence calls;
	bool mixed = false;
};

// The machine and how the run treats it.
void describe(const request &q, const run_state &run, results::facts &facts);

// The ways the run compares, with --tune's children started; go_on or the
// status of a run that cannot go on, said in one line.
int choose_ways(const request &q, way_choice &c, results::facts &facts);

// The run's sizes and, with --mix, the traced program's calls; go_on or
// the status, as choose_ways.
int plan_copies(const request &q, size_t memory, copies_plan &p, results::facts &facts);

// The run's groups, each way with what makes its copies (a tuned memcpy's
// are its child's), the filter applied.
std::vector<rounds::contest> register_groups(request &q, const way_choice &w, const copies_plan &p, rounds::plan &pl,
					     results::facts &facts);

#endif
