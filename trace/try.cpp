#include "try.h"

#include "records.h"
#include "report.h"
#include "try_report.h"
#include "launch.h"
#include "try_settings.h"
#include "whole_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <numeric>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *const me = "copybench-trace";
// The program ran, but the run's result could not be written.
constexpr int result_lost_status = 125;

double now()
{
	timespec t{};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

std::string ending(int wait_status)
{
	if (WIFEXITED(wait_status))
		return "exited " + std::to_string(WEXITSTATUS(wait_status));
	if (WIFSIGNALED(wait_status))
		return "was ended by signal " + std::to_string(WTERMSIG(wait_status));
	return "ended with wait status " + std::to_string(wait_status);
}

// The tracing library first, so that the program's calls reach its
// stand-ins, which count and sample them and forward each, through
// RTLD_NEXT, to the try library's, which copies.
std::vector<std::pair<std::string, std::string>> settings_of(const try_options &o, const try_arm &arm,
							     const std::string &report, const std::string &records)
{
	const char *preloaded = getenv("LD_PRELOAD");
	std::vector<std::pair<std::string, std::string>> s = {
		{"LD_PRELOAD",
		 o.tracing_library + ":" + o.library + (preloaded && *preloaded ? std::string(":") + preloaded : "")},
		{TRACE_ENV_DIR, records},
		{TRACE_ENV_SAMPLE, std::to_string(o.sample_us)},
		{TRY_ENV_WAY, arm.way},
		{TRY_ENV_CHECK, o.check ? "1" : "0"},
		{TRY_ENV_REPORT, report}};
	// In place of the caller's own, as the sweep's --tune children have it.
	if (!arm.tunables.empty())
		s.emplace_back("GLIBC_TUNABLES", arm.tunables);
	return s;
}

// One run's copies from the records it left, as a plain trace reads them.
try_copies copies_of(const std::string &records, const try_options &o, double cpu_seconds)
{
	trace_totals totals = read_records(records);
	trace_run run{};
	run.sample_period_seconds = static_cast<double>(o.sample_us) / 1e6;
	run.cpu_seconds = cpu_seconds;
	trace_layout::trace t = trace_of(run, totals);
	try_copies c;
	c.calls = t.all.calls;
	c.samples = t.samples;
	c.copy_samples = t.all.samples;
	c.share = t.all.estimated_share;
	c.share_low = t.all.share_low;
	c.share_high = t.all.share_high;
	c.seconds = t.all.estimated_seconds;
	c.unmeasured = t.sampling_off;
	if (totals.processes.empty())
		c.unmeasured = "the tracing library left no record of the program";
	else if (!c.share && !c.unmeasured)
		c.unmeasured = "no sample was taken: the program ran too short a CPU time";
	return c;
}

// The line the library left for the first wrong copy, or "".
std::string wrong_copy(const std::string &report)
{
	std::ifstream f(report);
	std::string line;
	std::getline(f, line);
	return line;
}

} // namespace

int run_try(const try_options &o)
{
	std::string attempted;
	std::string dir = make_records_directory("copybench-try", attempted);
	if (dir.empty()) {
		fprintf(stderr, "%s: cannot make a directory for the checks: %s: %s\n", me, attempted.c_str(),
			strerror(errno));
		return 1;
	}
	std::string report = dir + "/wrong-copy";
	std::string records = dir + "/records";
	auto clean_up = [&] {
		unlink(report.c_str());
		remove_records(records);
		rmdir(dir.c_str());
	};
	// Each run's records in a directory of their own, read once it ended.
	auto run_traced = [&](const try_arm &arm, bool quiet, try_copies &copies) {
		remove_records(records);
		if (mkdir(records.c_str(), 0700) != 0) {
			launch_outcome failed;
			failed.error = "cannot make a directory for the records: " + records + ": " + strerror(errno);
			return failed;
		}
		launch_outcome run = run_program(o.program, o.command, settings_of(o, arm, report, records),
						 quiet ? program_streams::quiet : program_streams::no_input);
		if (run.ran)
			copies = copies_of(records, o, run.user_seconds + run.system_seconds);
		return run;
	};
	// A step that stops the rounds: said in one line, the status to end with.
	auto stop = [&](const std::string &why, int status) {
		clean_up();
		fprintf(stderr, "%s: %s\n", me, why.c_str());
		return status;
	};

	try_result r;
	r.command = o.command;
	r.program = o.program;
	r.arms = o.arms;
	r.check = o.check;
	r.rounds_asked = o.rounds;
	r.budget_seconds = o.budget_seconds;
	double start = now();

	// Once with the C library's own copies, its output passed through and
	// its exit status the one every arm must give; not timed, it warms the
	// caches the rounds then share.
	try_copies untimed;
	launch_outcome first = run_traced(o.arms[0], false, untimed);
	if (!first.ran)
		return stop(o.command[0] + ": " + first.error, 126);
	int wait_status = first.wait_status;

	std::mt19937_64 random(std::random_device{}());
	std::vector<size_t> order(o.arms.size());
	std::iota(order.begin(), order.end(), 0);
	bool stopped = first.stopped;
	while (!stopped && (int)r.ran.size() < o.rounds) {
		double round_start = now();
		std::shuffle(order.begin(), order.end(), random);
		std::vector<try_timing> round(o.arms.size());
		for (size_t a : order) {
			try_copies copies;
			launch_outcome run = run_traced(o.arms[a], true, copies);
			if (!run.ran)
				return stop(o.command[0] + ": " + run.error, 126);
			if (std::string line = wrong_copy(report); !line.empty())
				return stop("--try-check: " + line, 1);
			if (run.wait_status != wait_status)
				return stop("the program " + ending(wait_status) + " under " + o.arms[0].name +
						    " but " + ending(run.wait_status) + " under " + o.arms[a].name +
						    ": the arms did not run the same program, stopped",
					    1);
			round[a] = {run.wall_seconds, run.user_seconds, run.system_seconds, copies};
			stopped = stopped || run.stopped;
		}
		if (stopped)
			break;
		r.ran.push_back(round);
		r.order.push_back(order);
		double spent = now() - start;
		fprintf(stderr, "%s: --try: round %zu of %d done, %.1f s of a %.0f s budget\n", me, r.ran.size(),
			o.rounds, spent, o.budget_seconds);
		// No round is begun that would end past the budget.
		if (spent + (now() - round_start) > o.budget_seconds)
			break;
	}
	clean_up();
	r.seconds = now() - start;
	if (WIFEXITED(wait_status))
		r.exit_status = WEXITSTATUS(wait_status);
	else if (WIFSIGNALED(wait_status))
		r.signal = WTERMSIG(wait_status);
	int status = r.signal ? 128 + *r.signal : r.exit_status.value_or(1);
	if (r.ran.empty()) {
		fprintf(stderr, "%s: --try: stopped before a round was complete\n", me);
		return status ? status : 1;
	}
	std::vector<try_comparison> c = compare_arms(r);
	std::string error = write_whole(o.out, try_json(r, c));
	fputs(try_summary(r, c).c_str(), stdout);
	fflush(stdout);
	if (!error.empty()) {
		fprintf(stderr, "%s: the result was not written to %s: %s\n", me, o.out.c_str(), error.c_str());
		if (status == 0)
			return result_lost_status;
	}
	return status;
}
