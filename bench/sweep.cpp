// copybench-sweep: the ways of copying memory that copybench times once
// each, and more, measured soundly: warm copies of 1 byte to past the
// largest cache, aligned and at odd offsets, repeated until the timing
// settles; and cold copies into memory never touched before, the cost
// copybench's first line includes.
//
// A Google Benchmark program: its flags and the layouts of its table, JSON
// and CSV are the library's, with a few flags of its own on top (see
// options.cpp); it runs its rounds itself (rounds.h says why) and hands
// their record to the library's reporters (report.h).
// Built with optimisation but without the built-in memcpy and memmove, so
// that those ways are real calls into the C runtime that the compiler can
// neither inline nor drop.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "context.h"
#include "machine.h"
#include "options.h"
#include "pages.h"
#include "plan.h"
#include "plural.h"
#include "program.h"
#include "report.h"
#include "reporters.h"
#include "rounds.h"
#include "sizes.h"
#include "system.h"
#include "tune.h"
#include "ways_listing.h"

namespace {

constexpr const char *me = program;

// Lines on standard error for every benchmark that measured nothing;
// whether there was any.
bool report_failures(const results::run &record)
{
	static const char *what[] = {nullptr, "found a wrong copy", "could not run"};
	bool any = false;
	for (results::failure kind : {results::failure::wrong_copy, results::failure::could_not_run}) {
		int count = 0;
		const results::benchmark *first = nullptr;
		for (const results::group &g : record.groups)
			for (const results::benchmark &b : g.ways)
				if (b.failed == kind && !count++)
					first = &b;
		if (count)
			fprintf(stderr, "%s: %d benchmark%s %s and measured nothing (%s%s: %s)\n", me, count,
				count == 1 ? "" : "s", what[(int)kind], count == 1 ? "" : "first ", first->name.c_str(),
				first->why.c_str());
		any |= count > 0;
	}
	return any;
}

// Each group's verdict as the sweep found it when it stopped giving it
// rounds, for the file's context.
std::vector<std::pair<std::string, std::string>> verdicts_said(const std::vector<rounds::contest> &contests)
{
	std::vector<std::pair<std::string, std::string>> lines;
	for (const rounds::contest &c : contests)
		if (c.rounds)
			lines.emplace_back("verdict/" + rounds::group_name(c.g), rounds::said(c));
	return lines;
}

// The run's closing line: how many groups were decided, and which were not.
std::string decided_said(const std::vector<rounds::contest> &contests)
{
	int real = 0, level = 0, undecided = 0, alone = 0;
	std::string named;
	for (const rounds::contest &c : contests) {
		if (!c.rounds)
			continue;
		alone += c.alone;
		real += !c.alone && c.decided == paired::verdict::real;
		level += !c.alone && c.decided == paired::verdict::level;
		if (!c.done() && undecided++ < 5)
			named += (named.empty() ? ": " : ", ") + rounds::group_name(c.g);
	}
	int compared = real + level + undecided;
	if (!compared)
		return counted(alone, "group") + " with one way only: nothing to compare";
	std::string s = std::to_string(real + level) + " of " + std::to_string(compared) + " groups decided (" +
			std::to_string(real) + " a real lead, " + std::to_string(level) + " level)";
	if (undecided)
		s += ", " + std::to_string(undecided) + " undecided within the budget" + named +
		     (undecided > 5 ? ", ..." : "");
	if (alone)
		s += "; " + std::to_string(alone) + " with one way only";
	return s;
}

// Where --tune's second baseline, memcpy as it is in other processes, was
// called faster or slower than the first: a line saying so, or "".
std::string apart_said(const std::vector<rounds::contest> &contests)
{
	int apart = 0;
	std::string first;
	for (const rounds::contest &c : contests)
		if (std::find(c.apart.begin(), c.apart.end(), tune::again) != c.apart.end() && !apart++)
			first = rounds::group_name(c.g);
	if (!apart)
		return "";
	return std::string("--tune: ") + tune::again + " was called faster or slower than " + tune::baseline + " in " +
	       counted(apart, "group") + " (first " + first +
	       "): two processes of one copy differ here by more than the verdicts' level, and no setting's "
	       "verdict tells it from a process";
}

// Parses the command line, the program's flags and the library's, refusing
// what cannot run in one line.
int parse(int argc, char **argv, request &q)
{
	q.args.assign(argv, argv + argc);
	options &o = q.o;
	if (!take_options(q.args, o))
		return 2;
	if (o.list_ways)
		return list_ways();
	if (!library_flags_usable(q.args))
		return 2;
	q.huge = o.hugepages == "never"     ? pages::huge::never
		 : o.hugepages == "madvise" ? pages::huge::madvise
					    : pages::huge::as_kernel;
	if (const char *no = pages::refused(q.huge)) {
		fprintf(stderr, "%s: %s\n", me, no);
		return 2;
	}
	q.threaded = o.scaling || !o.threads.empty() || !o.cpus.empty();
	bool without_memcpy = !o.ways.empty() && std::find(o.ways.begin(), o.ways.end(), "memcpy") == o.ways.end();
	if (const char *no = !o.tune                        ? nullptr
			     : tune::refused()              ? tune::refused()
			     : q.threaded || !o.mix.empty() ? "--tune runs on one thread, without --threads, --cpus, "
							      "--scaling or --mix"
			     : without_memcpy
				     ? "--tune compares memcpy under each setting with memcpy as it is: --ways must "
				       "name memcpy"
				     : nullptr) {
		fprintf(stderr, "%s: %s\n", me, no);
		return 2;
	}
	q.allowed = topology::allowed();
	q.layout = topology::here(q.allowed);
	if (std::string no = q.threaded ? scaling::choose(o, q.layout, q.allowed, q.threads) : ""; !no.empty()) {
		fprintf(stderr, "%s\n", no.c_str());
		return 2;
	}
	q.f = library_args(q.args);
	if (std::string why = q.f.out.empty() ? "" : cannot_write(q.f.out); !why.empty()) {
		fprintf(stderr, "%s: cannot write %s: %s\n", me, q.f.out.c_str(), why.c_str());
		return 1;
	}
	int args_count = (int)q.args.size();
	q.args.push_back(nullptr);
	benchmark::Initialize(&args_count, q.args.data(), print_help);
	return unrecognized(args_count, q.args.data()) ? 2 : go_on;
}

// Why a run measured nothing, in words for one line.
std::string why_none(const request &q)
{
	if (!q.filter_error.empty())
		return "--benchmark_filter: " + q.filter_error;
	std::string filter = benchmark::GetBenchmarkFilter();
	return filter.empty() || filter == "all" ? "no benchmark matched"
						 : "no benchmark matched --benchmark_filter=" + filter;
}

// Each benchmark's name, a line each, as the library lists them; the status.
int list(const results::run &record)
{
	for (const results::group &g : record.groups)
		for (const results::benchmark &b : g.ways)
			printf("%s\n", b.name.c_str());
	errno = 0;
	if (fflush(stdout) != 0 || ferror(stdout)) {
		fprintf(stderr, "%s: cannot write standard output: %s\n", me, errno ? strerror(errno) : "write error");
		return 1;
	}
	return 0;
}

// The record on the console and in the file, the file put in place only
// where the run succeeded; the status.
int finish(const request &q, run_state &run, const results::run &record, const std::vector<rounds::contest> &contests,
	   const std::vector<std::pair<std::string, std::string>> &file_lines)
{
	if (q.f.listing && !record.groups.empty())
		return list(record);
	add_context(record.facts);
	noise spread;
	noting_display display(spread, run.progress, q.f.console, q.f.json ? report::verdicts_json(record) : "");
	std::unique_ptr<held_file> file =
		q.f.out.empty() ? nullptr : hold_file(q.f.out_format, spread, report::verdicts_json(record));
	size_t measured = record.groups.empty()
				  ? 0
				  : report::write(record, {q.f.display_aggregates_only, q.f.file_aggregates_only},
						  display, file ? file->reporter() : nullptr, file_lines);
	benchmark::Shutdown();

	int status = report_failures(record) ? 1 : 0;
	if (measured == 0) {
		fprintf(stderr, "%s: %s, so nothing was measured\n", me, why_none(q).c_str());
		status = 1;
	}
	errno = 0;
	if (!std::cout.flush() || fflush(stdout) != 0 || ferror(stdout)) {
		fprintf(stderr, "%s: cannot write standard output: %s\n", me, errno ? strerror(errno) : "write error");
		status = 1;
	}
	// A failed run leaves the file as it was.
	if (std::string why = file && status == 0 && file->holds_runs() ? write_whole(q.f.out, file->text()) : "";
	    !why.empty()) {
		fprintf(stderr, "%s: cannot write %s: %s\n", me, q.f.out.c_str(), why.c_str());
		status = 1;
	}
	// An undecided group is a fact about the machine, not a failure; a
	// failed run says only why it failed.
	if (status == 0)
		fprintf(stderr, "%s: %s\n", me, decided_said(contests).c_str());
	if (std::string apart = apart_said(contests); status == 0 && !apart.empty())
		fprintf(stderr, "%s: %s\n", me, apart.c_str());
	return status;
}

} // namespace

int main(int argc, char **argv)
{
	// A child of --tune's: its copies, served on its standard input and
	// output, under the settings it was started with.
	if (argc == 2 && strncmp(argv[1], "--serve-trials=", 15) == 0)
		return tune::serve(atoi(argv[1] + 15));
	writes_past_limits_fail();
	if (!standard_descriptors_open()) {
		fprintf(stderr, "%s: standard output is closed\n", me);
		return 1;
	}
	request q;
	if (int status = parse(argc, argv, q); status != go_on)
		return status;

	run_state run(pages::advice(q.huge));
	if (q.huge != pages::huge::as_kernel)
		run.huge_share = pages::huge_share;
	results::facts facts;
	describe(q, run, facts);
	way_choice w;
	if (int status = choose_ways(q, w, facts); status != go_on)
		return status;
	size_t memory = sizes::memory_available();
	copies_plan p;
	if (int status = plan_copies(q, memory, p, facts); status != go_on)
		return status;

	std::random_device seed;
	rounds::plan pl{run,
			q.threaded ? q.threads.cpus : std::vector<int>{},
			q.f.trial_seconds,
			q.o.level_margin,
			machine::same_code(),
			std::mt19937_64(seed())};
	// Buffers kept between a group's visits within a quarter of the memory,
	// beside the half a copy's buffers may take.
	pl.keep_bytes = memory / 4;
	pl.stretch_seconds = q.o.stretch;
	std::vector<rounds::contest> contests = register_groups(q, w, p, pl, facts);

	run.progress.begin(stderr_shows_progress());
	if (!q.f.listing)
		rounds::run_all(pl, contests, q.f.min_rounds, q.o.budget);
	results::run record = rounds::record(pl, contests, q.f.min_rounds);
	record.facts = std::move(facts);
	std::vector<std::pair<std::string, std::string>> file_lines = rounds::facts(contests, !pl.cpus.empty());
	for (const auto &line : verdicts_said(contests))
		file_lines.push_back(line);
	return finish(q, run, record, contests, file_lines);
}
