// copybench-sweep's command line: its own flags, and the checks on the
// library's flags that the library does not make.
#ifndef COPYBENCH_OPTIONS_H
#define COPYBENCH_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

#include "program.h"

// The value of the last --NAME=VALUE among the arguments, as the library
// reads its flags ("" for a bare --NAME), or nothing.
std::optional<std::string> flag_value(const std::vector<char *> &args, const std::string &name);

// The flags that are the program's own, taken out of the arguments before
// the library reads the rest.
struct options {
	std::vector<size_t> sizes;     // empty: the default sweep
	std::vector<std::string> ways; // empty: every way this machine can run
	bool list_ways = false;
	std::vector<int> threads; // --threads: the thread counts, 0 for all CPUs; empty: none given
	std::string cpus;         // --cpus as given, "" for none
	std::string hugepages;    // --hugepages: "never", "madvise" or "" for none
	bool scaling = false;
	bool tune = false;          // --tune: memcpy under other GLIBC_TUNABLES too
	std::string mix;            // --mix: a trace whose mix of copies to replay, "" for none
	double budget = 100;        // --budget: seconds for the rounds, undecided groups' extra ones included
	double level_margin = 0.02; // --level-margin: two ways within it are level
	double stretch = 2;         // --stretch: seconds of the run that are one unit of evidence
};

// Takes the program's own flags out of args; on a bad one, says why in one
// line and returns false.
bool take_options(std::vector<char *> &args, options &o);

// Checks the library's flags that it would take as given and misuse; on a
// bad one, says why in one line and returns false.
bool library_flags_usable(const std::vector<char *> &args);

// The help the library prints for --help, this program's flags first, as
// the library's Initialize takes it; a help text that cannot be written
// fails the run.
void print_help();

// Says in one line which arguments the library left unread (argv[1] on),
// as the library's Initialize leaves them; whether there were any.
bool unrecognized(int argc, char **argv);

// How the run is to be made, from the library's flags as given.
struct run_flags {
	std::string out;              // the --benchmark_out file, or ""
	std::string out_format;       // its format
	bool console;                 // the console table is the library's own
	bool json;                    // standard output is the library's JSON
	int min_rounds;               // --benchmark_repetitions: every group's first rounds
	double trial_seconds;         // --benchmark_min_time: a warm trial's least length
	bool listing;                 // --benchmark_list_tests: names only, nothing measured
	bool display_aggregates_only; // the console's rows: a benchmark's aggregates, not each round
	bool file_aggregates_only;    // and the file's
};

// The library's flags with the program's defaults put before those given, so
// that any flag given wins, and with --benchmark_out taken out: the library
// writes no file, the sweep's writers do (report.h), once the run has
// succeeded.
run_flags library_args(std::vector<char *> &args);

#endif
