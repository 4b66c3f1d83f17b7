#include "try.h"

#include "try_report.h"
#include "try_run.h"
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

std::vector<std::pair<std::string, std::string>> settings_of(const try_options &o, const try_arm &arm,
							     const std::string &report)
{
	const char *preloaded = getenv("LD_PRELOAD");
	std::vector<std::pair<std::string, std::string>> s = {
		{"LD_PRELOAD", o.library + (preloaded && *preloaded ? std::string(":") + preloaded : "")},
		{TRY_ENV_WAY, arm.way},
		{TRY_ENV_CHECK, o.check ? "1" : "0"},
		{TRY_ENV_REPORT, report}};
	// In place of the caller's own, as the sweep's --tune children have it.
	if (!arm.tunables.empty())
		s.emplace_back("GLIBC_TUNABLES", arm.tunables);
	return s;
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
	const char *tmp = getenv("TMPDIR");
	std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/copybench-try.XXXXXX";
	if (!mkdtemp(dir.data())) {
		fprintf(stderr, "%s: cannot make a directory for the checks: %s: %s\n", me, dir.c_str(),
			strerror(errno));
		return 1;
	}
	std::string report = dir + "/wrong-copy";
	auto clean_up = [&] {
		unlink(report.c_str());
		rmdir(dir.c_str());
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
	try_run_outcome first = run_arm(o.program, o.command, settings_of(o, o.arms[0], report), false);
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
			try_run_outcome run = run_arm(o.program, o.command, settings_of(o, o.arms[a], report), true);
			if (!run.ran)
				return stop(o.command[0] + ": " + run.error, 126);
			if (std::string line = wrong_copy(report); !line.empty())
				return stop("--try-check: " + line, 1);
			if (run.wait_status != wait_status)
				return stop("the program " + ending(wait_status) + " under " + o.arms[0].name +
						    " but " + ending(run.wait_status) + " under " + o.arms[a].name +
						    ": the arms did not run the same program, stopped",
					    1);
			round[a] = {run.wall_seconds, run.user_seconds, run.system_seconds};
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
