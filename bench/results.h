// What a sweep found, as plain data: each group of ways timed side by side
// with its trials, estimate and verdict.  The rounds fill it; the writers
// (report.h) turn it into the console table, the JSON and the CSV, so that
// every figure a reader sees comes from one record.
#ifndef COPYBENCH_RESULTS_H
#define COPYBENCH_RESULTS_H

#include <string>
#include <utility>
#include <vector>

namespace results {

// One trial of one way: a batch of copies (warm, mix) or one copy (cold,
// flushed), by every thread of the group at once.
struct trial {
	double span;                // seconds, from the first thread's start to the last one's end
	double cycles;              // user-space cycles, or -1 where not counted
	int position;               // in its round's order, from 0
	int visit;                  // the group's visit it was timed in, from 0
	int stretch;                // the run's stretch its visit began in, from 0
	std::vector<double> own;    // each thread's own seconds
	std::vector<double> faults; // each thread's page faults
	std::vector<double> cpu;    // each thread's CPU seconds, user and kernel
};

// Why a way measured nothing, or none where it did.
enum class failure { none, wrong_copy, could_not_run };

// One way's trials in one group: one benchmark of the output.
struct benchmark {
	std::string name; // kind/way/placement/size/manual_time, and /threads:N
	std::string way;
	failure failed = failure::none;
	std::string why;      // the failure's words
	long long copies = 0; // each trial's, each thread's
	std::vector<trial> trials;
	double distance = 0; // dest - src modulo a page
	double huge = -1;    // the share of the buffers huge pages back, or -1
	bool measured() const { return failed == failure::none && !trials.empty(); }
};

// A lead of one way over another: the ratio of their throughputs and its
// interval, where the visits are enough for one.
struct lead {
	double ratio = 1, low = 0, high = 0;
	bool has_interval = false;
};

// One group: one kind, placement, size and thread count, and its ways.
struct group {
	std::string name; // kind/placement/size, and /threads:N
	std::string kind, placement;
	size_t size = 0;             // bytes a copy; with a mix, a pass
	int threads = 0;             // 0: the calling thread alone
	std::vector<benchmark> ways; // in the table's order
	int rounds = 0, visits = 0, looks = 0;
	int stretches = 0; // the run's stretches its rounds were timed in
	// "real", "level" or "undecided"; empty where fewer than two ways
	// compete (then next is empty too).
	std::string verdict;
	std::string leader, next;
	results::lead lead;
	std::vector<std::string> open_settings; // --tune settings whose own question holds it undecided
};

// The rules the verdicts were reached by.
struct rules {
	double level_margin = 0;
	double interval = 0;
	int looks = 0;
	double stretch_seconds = 0; // the unit of evidence the interval counts
};

// The host's speed in one stretch: one fixed copy's bytes a second, timed
// as the stretch began.
struct host_speed {
	int stretch;
	double rate;
};

// One way as the context describes it: legend | colour | description |
// family, as the chart reads them.
struct way_facts {
	std::string name, legend, colour, description, family;
};

// What the run is and what it ran on: the machine, the options as they
// were taken, and the ways.  Written once, as the run's context.
struct facts {
	std::vector<std::pair<std::string, std::string>> machine; // machine::context() and topology::context()
	std::string cycles_per_byte;                              // what the counter counts, or why it is left out
	std::string hugepages, flush_instruction;
	bool threaded = false;
	std::vector<int> threads, cpu_order; // with threads: the counts, and the CPUs in the order threads take them
	int rounds_cpu = -1;                 // without threads: the CPU the rounds are held on, or -1
	std::vector<way_facts> ways;         // every way this machine runs, tuned ones last
	std::string ways_left_out;           // those it cannot, and why
	std::vector<std::string> chosen;     // the ways compared, in the table's order
	std::vector<std::pair<std::string, std::string>> tunables; // --tune: each setting's way and tunable
	std::vector<std::pair<std::string, std::string>> reaches;  // --tune: each setting's way and sizes it can change
	std::string tune_left_out; // --tune: the settings that change no size here, and why; or ""
	bool tuned = false;        // a run with --tune, whose baselines the context names
	bool scaling = false;
	std::string sizes;                                          // which sizes, in words
	std::string mix;                                            // --mix: what was drawn, or ""
	double mix_copy_share = -1;                                 // the traced program's share of time copying, or -1
	std::vector<std::pair<std::string, std::string>> same_code; // (way, the way whose code it is)
	int min_rounds = 0;
	double budget = 0;
	double level_margin = 0;
};

struct run {
	results::facts facts;
	rules judged;
	std::vector<group> groups;
	std::vector<host_speed> host;
	bool cycles = false, huge = false; // whether those counters were taken
	int rounds_asked = 0;              // each group's first rounds: a failed way's repetitions
};

} // namespace results

#endif
