// The record's writers: the console table, and the --benchmark_out file in
// JSON, CSV or the console's layout.  They are the library's own reporters,
// given the record's trials as the runs its runner would have made (the
// runner times each benchmark's repetitions apart, where the sweep times the
// ways of a group side by side in rounds), so that compare.py and every
// reader of the library's layouts read the sweep's as they are; the JSON
// also gains the groups' verdicts as data.
#ifndef COPYBENCH_REPORT_H
#define COPYBENCH_REPORT_H

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "results.h"

namespace report {

// One benchmark's runs as the library's runner reports them: a repetition a
// trial, then their mean, median, standard deviation and coefficient of
// variation; or, where it measured nothing, rounds_asked runs with its
// error.  family is its place among the run's benchmarks.
std::vector<benchmark::BenchmarkReporter::Run> runs_of(const results::run &run, const results::group &g,
						       const results::benchmark &b, int family);

// The JSON of the rules and the groups' verdicts: "run" and "groups", as
// members of the file's top-level object.
std::string verdicts_json(const results::run &run);

// Which rows each reporter is given: every repetition, or only the
// aggregates where a benchmark has them.
struct rows {
	bool display_aggregates_only = false;
	bool file_aggregates_only = false;
};

// Gives every benchmark of the run to the display and, where there is one,
// to the file's reporter, the context first; file_lines join the context
// just before the file is finished, being too many for the console.  The
// number of benchmarks reported.
size_t write(const results::run &run, rows which, benchmark::BenchmarkReporter &display,
	     benchmark::BenchmarkReporter *file, const std::vector<std::pair<std::string, std::string>> &file_lines);

} // namespace report

#endif
