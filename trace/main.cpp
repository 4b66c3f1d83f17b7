// copybench-trace: runs a program with the tracing library preloaded and
// writes what it copied through memcpy, memmove and mempcpy as one JSON
// file.  See man/copybench-trace.1.
#include "clock.h"
#include "launch.h"
#include "program.h"
#include "records.h"
#include "report.h"
#include "try.h"
#include "whole_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const me = "copybench-trace";
constexpr int usage_status = 2;
// The program ran and succeeded, but its trace could not be written.
constexpr int trace_lost_status = 125;
// The sampling period, microseconds of CPU time: 250 Hz, as many samples as
// the tick gave, as each sample is a timer interrupt and a signal, which in
// a virtual machine exits to the host (some 35 us: 4 kHz costs a program a
// sixth more, docs/measured.md); --sample=250 steadies a share below 1%.
constexpr uint64_t default_sample_us = 4000;

struct options {
	std::string out = "copybench-trace.json";
	uint64_t sample_us = default_sample_us;
	std::vector<std::string> command;
	std::optional<std::string> try_list; // --try: the program timed under each way instead of traced
	try_options tried;
};

const char *const usage_line = "usage: copybench-trace [--out=FILE] [--sample=N | --try=WAY[,WAY...] [--try-check] "
			       "[--rounds=N] [--budget=SECONDS]] -- PROGRAM [ARGS...]";

// A whole number from 1 to most, or nothing.
std::optional<unsigned long long> whole_number(const std::string &value, unsigned long long most)
{
	char *end = nullptr;
	errno = 0;
	unsigned long long n = strtoull(value.c_str(), &end, 10);
	if (value.empty() || value[0] == '-' || *end || errno || n == 0 || n > most)
		return std::nullopt;
	return n;
}

int usage(const std::string &why)
{
	fprintf(stderr, "%s: %s (%s)\n", me, why.c_str(), usage_line);
	return usage_status;
}

// The options, or the status to exit with at once.
std::optional<int> parse(int argc, char **argv, options &o)
{
	bool out_seen = false, sample_seen = false, rounds_seen = false, budget_seen = false, check_seen = false;
	int i = 1;
	for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
		std::string a = argv[i];
		std::string value = a.substr(a.find('=') == std::string::npos ? a.size() : a.find('=') + 1);
		if (a == "--help") {
			printf("%s\n", usage_line);
			return 0;
		} else if (a == "--out" || a == "--sample" || a == "--try" || a == "--rounds" || a == "--budget") {
			return usage(a + " wants =VALUE");
		} else if (a.rfind("--out=", 0) == 0) {
			if (out_seen)
				return usage("--out given twice");
			if (value.empty())
				return usage("--out wants a file name");
			o.out = value;
			out_seen = true;
		} else if (a.rfind("--sample=", 0) == 0) {
			if (sample_seen)
				return usage("--sample given twice");
			char *end = nullptr;
			errno = 0;
			unsigned long long n = strtoull(value.c_str(), &end, 10);
			if (value.empty() || value[0] == '-' || *end || errno || n == 0 || n > (1ull << 32))
				return usage("--sample wants a whole number from 1 to 2^32, not '" + value + "'");
			o.sample_us = n;
			sample_seen = true;
		} else if (a.rfind("--try=", 0) == 0) {
			if (o.try_list)
				return usage("--try given twice");
			o.try_list = value;
		} else if (a == "--try-check") {
			if (check_seen)
				return usage("--try-check given twice");
			o.tried.check = check_seen = true;
		} else if (a.rfind("--rounds=", 0) == 0) {
			std::optional<unsigned long long> n = whole_number(value, 100000);
			if (rounds_seen || !n)
				return usage(rounds_seen ? "--rounds given twice"
							 : "--rounds wants a whole number from 1 to 100000, not '" +
								   value + "'");
			o.tried.rounds = (int)*n;
			rounds_seen = true;
		} else if (a.rfind("--budget=", 0) == 0) {
			char *end = nullptr;
			double b = strtod(value.c_str(), &end);
			if (budget_seen || value.empty() || *end || !(b > 0) || b > 1e9)
				return usage(budget_seen ? "--budget given twice"
							 : "--budget wants seconds above 0, not '" + value + "'");
			o.tried.budget_seconds = b;
			budget_seen = true;
		} else {
			return usage("unknown argument '" + a + "'");
		}
	}
	if (!o.try_list && (check_seen || rounds_seen || budget_seen))
		return usage(std::string(check_seen    ? "--try-check"
					 : rounds_seen ? "--rounds"
						       : "--budget") +
			     " goes with --try");
	if (o.try_list && sample_seen)
		return usage("--sample is the trace's, not --try's");
	if (o.try_list && !out_seen)
		o.out = "copybench-try.json";
	if (i == argc)
		return usage("no -- before the program");
	if (i + 1 == argc)
		return usage("no program after --");
	o.command.assign(argv + i + 1, argv + argc);
	return std::nullopt;
}

std::string directory_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The library beside this program, where the build and the installation
// both put it (COPYBENCH_TRACE_LIBRARY is its path relative to this one's
// directory).
std::string library_path(const char *relative)
{
	char self[4096];
	ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	if (n <= 0)
		return "";
	self[n] = '\0';
	return directory_of(self) + "/" + relative;
}

double seconds(const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Ends this process as the program ended: the same signal, else 128 plus
// its number, as the shell reports it.  No core of the tracer's own
// replaces the program's.
[[noreturn]] void end_by_signal(int s)
{
	struct rlimit no_core {};
	setrlimit(RLIMIT_CORE, &no_core);
	signal(s, SIG_DFL);
	sigset_t just;
	sigemptyset(&just);
	sigaddset(&just, s);
	sigprocmask(SIG_UNBLOCK, &just, nullptr);
	raise(s);
	_exit(128 + s);
}

} // namespace

int main(int argc, char **argv)
{
	options o;
	if (std::optional<int> status = parse(argc, argv, o))
		return *status;
	if (o.try_list) {
		std::string refusal;
		o.tried.arms = try_arms(*o.try_list, refusal);
		if (o.tried.arms.empty()) {
			fprintf(stderr, "%s: %s\n", me, refusal.c_str());
			return usage_status;
		}
	}
	program_lookup program = find_traceable_program(o.command[0]);
	if (!program.refusal.empty()) {
		fprintf(stderr, "%s: %s: %s\n", me, o.command[0].c_str(), program.refusal.c_str());
		return program.status;
	}
	// Tried before the program runs, as its run cannot be had again.
	if (std::string why = cannot_write(o.out); !why.empty()) {
		fprintf(stderr, "%s: cannot write %s: %s\n", me, o.out.c_str(), why.c_str());
		return usage_status;
	}
	std::string library = library_path(o.try_list ? COPYBENCH_TRY_LIBRARY : COPYBENCH_TRACE_LIBRARY);
	if (library.empty() || access(library.c_str(), R_OK) != 0) {
		fprintf(stderr, "%s: the tracing library %s is missing\n", me, library.c_str());
		return 1;
	}
	// LD_PRELOAD splits its list at spaces and colons.
	if (library.find_first_of(" :") != std::string::npos) {
		fprintf(stderr,
			"%s: the tracing library's path %s holds a space or colon, which LD_PRELOAD cannot take\n", me,
			library.c_str());
		return 1;
	}
	if (o.try_list) {
		o.tried.command = o.command;
		o.tried.program = program.path;
		o.tried.out = o.out;
		o.tried.library = library;
		o.tried.tracing_library = library_path(COPYBENCH_TRACE_LIBRARY);
		o.tried.sample_us = o.sample_us;
		if (access(o.tried.tracing_library.c_str(), R_OK) != 0 ||
		    o.tried.tracing_library.find_first_of(" :") != std::string::npos) {
			fprintf(stderr, "%s: the tracing library %s is missing or its path holds a space or colon\n",
				me, o.tried.tracing_library.c_str());
			return 1;
		}
		return run_try(o.tried);
	}
	std::string attempted;
	std::string records = make_records_directory("copybench-trace", attempted);
	if (records.empty()) {
		fprintf(stderr, "%s: cannot make a directory for the records: %s: %s\n", me, attempted.c_str(),
			strerror(errno));
		return 1;
	}
	const char *preloaded = getenv("LD_PRELOAD");
	std::vector<std::pair<std::string, std::string>> settings = {
		{"LD_PRELOAD", library + (preloaded && *preloaded ? std::string(":") + preloaded : "")},
		{TRACE_ENV_DIR, records},
		{TRACE_ENV_SAMPLE, std::to_string(o.sample_us)}};

	uint64_t start = monotonic_ns();
	launch_outcome outcome = run_program(program.path, o.command, settings);
	uint64_t end = monotonic_ns();
	struct rusage children {};
	getrusage(RUSAGE_CHILDREN, &children);
	trace_totals totals = read_records(records);
	remove_records(records);
	if (!outcome.ran) {
		fprintf(stderr, "%s: %s: %s\n", me, o.command[0].c_str(), outcome.error.c_str());
		return 126;
	}

	trace_run run;
	run.command = o.command;
	run.program = program.path;
	run.sample_period_seconds = static_cast<double>(o.sample_us) / 1e6;
	run.wall_seconds = static_cast<double>(end - start) / 1e9;
	run.cpu_seconds = seconds(children.ru_utime) + seconds(children.ru_stime);
	int status = outcome.wait_status;
	if (WIFEXITED(status))
		run.exit_status = WEXITSTATUS(status);
	else if (WIFSIGNALED(status))
		run.signal = WTERMSIG(status);
	trace_layout::trace trace = trace_of(run, totals);
	if (trace.sampling_off)
		fprintf(stderr, "%s: %s: copies counted, their share of the time not: %s\n", me, o.command[0].c_str(),
			trace.sampling_off->c_str());
	std::string error = write_whole(o.out, trace_layout::written(trace));
	if (!error.empty())
		fprintf(stderr, "%s: the trace was not written to %s: %s\n", me, o.out.c_str(), error.c_str());
	if (run.signal)
		end_by_signal(*run.signal);
	if (!error.empty() && run.exit_status == 0)
		return trace_lost_status;
	return run.exit_status.value_or(1);
}
