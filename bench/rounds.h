// The sweep's rounds, as its main and its record see them, made of the
// scheduler (scheduler.h), the visit (visit.cpp) with the kinds of trial
// (trials.h) and the verdict (verdicts.h).  A group is one (kind,
// placement, size, thread count) and the ways compared there; it runs in
// rounds, and a round times each way once, in a fresh random order, so
// that the ways of one round share the machine's state of that moment: on
// a shared machine whose speed changes by twofold for seconds at a time,
// only ways timed side by side can be told apart by a few percent.  Google
// Benchmark's runner times each benchmark's repetitions on their own, so
// the sweep runs the rounds itself; their record (results.h) goes to the
// library's reporters afterwards, one repetition per round (report.h).
#ifndef COPYBENCH_ROUNDS_H
#define COPYBENCH_ROUNDS_H

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "benchmarks.h"
#include "kinds.h"
#include "paired.h"
#include "results.h"
#include "threads.h"
#include "trials.h"
#include "tune.h"

namespace rounds {

struct group {
	kind k;
	const placement *p;
	size_t size; // bytes a copy; with a mix, a pass
	int threads; // 0: none, the calling thread alone, not pinned
	const mix::sequence *calls = nullptr;
};

// The placement of a mix's calls: each call's own, from the trace.
inline constexpr placement traced = {"traced", 0, 0};

// A way's benchmark name, before the library's own suffixes
// (/manual_time, /threads:N): kind/way/placement/size.
std::string benchmark_name(const group &g, const way &w);

// The group's name: kind/placement/size, and /threads:N with threads.
std::string group_name(const group &g);

// One way's trials in a group: one benchmark of the library.
struct entrant {
	const way_runner *r;
	tune::child *remote = nullptr; // makes its copies in another process, or none
	std::string full_name;         // as the library reports it
	std::shared_ptr<verdict> checked = std::make_shared<verdict>();
	long long copies = 0;         // each trial's, each thread's
	int slices = 1;               // each trial's (slices.h), found with its copies
	using trial = results::trial; // the record's, as the visit fills it
	std::vector<trial> trials;    // by round
	double distance = 0;          // dest - src modulo a page
	double huge = -1;             // the share of the buffers huge pages back, or -1
	std::vector<threads::thread_facts> facts;
	bool measured() const { return *checked && !(*checked)->failure && !trials.empty(); }
	double rate(size_t round, size_t size, int threads) const; // bytes a second, all threads'
};

// A group with its ways, and where its comparison stands.
struct contest {
	group g{};
	std::vector<entrant> entrants; // in the table's order
	int rounds = 0, visits = 0;
	int looks = 0, judged = 0; // its verdict's looks so far, and the rounds of the last
	double seconds = 0;        // spent on it so far
	paired::verdict decided = paired::verdict::undecided;
	bool alone = false;                                     // fewer than two ways to compare
	std::vector<std::unique_ptr<trials::own_buffers>> held; // each thread's, kept from one visit to the next
	bool keeps = false;                                     // whether it keeps them
	std::string leader, next;                               // by their median ratio to memcpy over the rounds
	paired::estimate lead;                                  // the leader's throughput over the next's
	std::vector<std::string> open_settings;                 // the --tune settings holding it undecided
	std::vector<std::string> apart; // the --tune ways called faster or slower than the baseline
	bool done() const { return alone || decided != paired::verdict::undecided; }
};

// What the group's verdict is, in a line: "real: avx2_loop over rep_movsb,
// 1.031 (1.020 to 1.043), 16 rounds".
std::string said(const contest &c);

// What all groups of a run share.
struct plan {
	run_state &run;
	std::vector<int> cpus; // thread i runs on cpus[i]
	double trial_seconds;  // a warm trial's least length
	double margin;         // of the level verdict
	// Ways whose code is another's (memmove's is memcpy's in many C
	// libraries): left out of the contest, as one way with the other.
	std::vector<std::pair<std::string, std::string>> same_code;
	std::mt19937_64 order;
	// The bytes of buffers that may be kept between visits, and those kept.
	size_t keep_bytes = 0, held_bytes = 0;
	// The run's seconds that are one unit of the interval's evidence (0:
	// the run is one), the stretch the visit under way began in, and the
	// host's speed in each.
	double stretch_seconds = 0;
	int stretch = 0;
	std::vector<results::host_speed> host{};
};

// Checks each way once and runs count more rounds of the group; false
// where no way of it could run (visit.cpp).
bool run(plan &pl, contest &c, int count);

// A decided group's buffers given back, for other groups to keep theirs.
void release(plan &pl, contest &c);

// The verdict of the group's leader over the next way (verdicts.h); sets
// c.decided.
void decide(const plan &pl, contest &c);

// Runs every group min_rounds rounds, then gives more rounds to the ones
// still undecided, looking again each time theirs have doubled, until each
// is decided, has had paired::looks looks or the budget (seconds from
// start) is spent (scheduler.h).
void run_all(plan &pl, std::vector<contest> &contests, int min_rounds, double budget);

// The run's record: every group with its ways' trials and its verdict,
// each way under its full benchmark name (set here); rounds_asked is each
// group's first rounds.
results::run record(const plan &pl, std::vector<contest> &contests, int rounds_asked);

// The context lines of what every benchmark's threads saw, in a run whose
// threads were pinned: the CPUs they ran on, the nodes their buffers were
// on, their pages around the first touch.
std::vector<std::pair<std::string, std::string>> facts(const std::vector<contest> &contests, bool pinned);

} // namespace rounds

#endif
