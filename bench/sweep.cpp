// copybench-sweep: the ways of copying memory that copybench times once
// each, and more, measured soundly: warm copies of 1 byte to past the
// largest cache, aligned and at odd offsets, repeated until the timing
// settles; and cold copies into memory never touched before, the cost
// copybench's first line includes.
//
// A Google Benchmark program: its flags, table, JSON and CSV are the
// library's own, with a few flags of its own on top (see options.cpp).
// Built with optimisation but without the built-in memcpy and memmove, so
// that those ways are real calls into the C runtime that the compiler can
// neither inline nor drop.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "benchmarks.h"
#include "cpu.h"
#include "flush.h"
#include "machine.h"
#include "options.h"
#include "pages.h"
#include "plural.h"
#include "reporters.h"
#include "scaling.h"
#include "sizes.h"
#include "threads.h"
#include "topology.h"

#if defined(_WIN32)
#include "system_windows.h"
#endif

namespace {

constexpr const char *me = "copybench-sweep";

#if !defined(_WIN32)
// Descriptors 0 to 2 open before anything else is: a file opened onto a
// closed descriptor 1 would receive the console table.  Returns false when
// standard output was closed, since the table is then lost.
bool standard_descriptors_open()
{
	bool stdout_open = true;
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
			continue;
		stdout_open &= fd != 1;
		if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
			_exit(1);
	}
	return stdout_open;
}
#endif

// Lines on standard error for every benchmark that measured nothing;
// whether there was any.
bool report_failures(const run_state &run)
{
	static const char *what[] = {nullptr, "found a wrong copy", "could not run"};
	bool any = false;
	for (int kind : {buffers::check_result::wrong_copy, buffers::check_result::could_not_run}) {
		int count = 0;
		const std::pair<std::string, std::shared_ptr<verdict>> *first = nullptr;
		for (const auto &entry : run.verdicts)
			if (*entry.second && (*entry.second)->failure == kind && !count++)
				first = &entry;
		if (count)
			fprintf(stderr, "%s: %d benchmark%s %s and measured nothing (%s%s: %s)\n", me, count,
				count == 1 ? "" : "s", what[kind], count == 1 ? "" : "first ", first->first.c_str(),
				(*first->second)->why.c_str());
		any |= count > 0;
	}
	return any;
}

size_t largest_cache()
{
	size_t largest = 0;
	for (const auto &c : benchmark::CPUInfo::Get().caches)
		largest = std::max(largest, (size_t)c.size);
	return largest;
}

std::string default_sizes_said(size_t largest_cache)
{
	return "default: powers of two until two copy from memory, past " +
	       (largest_cache ? "the largest cache (" + sizes::name(largest_cache) + ")"
			      : std::string("32 MiB (the largest cache is unknown)")) +
	       ", and 13, 4095 and 65535 B";
}

// Each way this machine can run as a line of the context, and the chosen
// ones in the order of the table.
std::vector<way_runner> describe_ways(const options &o)
{
	std::vector<way_runner> chosen;
	std::string left_out, names;
	for (const way_runner &r : all_ways()) {
		const way *w = r.w;
		if (*w->needs && !machine::has(w->needs)) {
			left_out += (left_out.empty() ? "" : ", ") + std::string(w->name) + " (needs " + w->needs + ")";
			continue;
		}
		if (o.ways.empty() || std::find(o.ways.begin(), o.ways.end(), w->name) != o.ways.end()) {
			chosen.push_back(r);
			names += (names.empty() ? "" : " ") + std::string(w->name);
		}
		// legend | colour | description | family, as the chart reads them
		std::string described = std::string(w->legend) + " | " + w->colour + " | " + w->description;
		benchmark::AddCustomContext(std::string("way/") + w->name, described + " | " + w->family);
	}
	benchmark::AddCustomContext("ways_left_out", left_out.empty() ? "none: this machine runs every way" : left_out);
	benchmark::AddCustomContext("ways", names);
	return chosen;
}

std::string counts_said(const std::vector<int> &counts)
{
	std::string s;
	for (int n : counts)
		s += (s.empty() ? "" : " ") + std::to_string(n);
	return s;
}

std::vector<scaling::cache> caches()
{
	std::vector<scaling::cache> out;
	for (const auto &c : benchmark::CPUInfo::Get().caches)
		if (c.type != "Instruction")
			out.push_back({c.level, (size_t)c.size});
	return out;
}

// Registers the benchmarks of a run with threads: with --scaling, warm
// aligned copies at its sizes; otherwise warm, cold and flushed ones as a
// run without threads has them, at each thread count.
void register_threaded(threads::team_state &ts, const std::vector<way_runner> &chosen, const scaling::plan &plan,
		       bool scaling_run, const std::vector<size_t> &warm_sizes, const std::vector<size_t> &cold_sizes)
{
	for (const way_runner &r : chosen) {
		for (const placement &p : placements)
			for (size_t size : warm_sizes)
				for (int n : plan.counts)
					if (!scaling_run || &p == &placements[0])
						threads::add(ts, *r.w, threads::kind::warm, size, p, n);
		for (threads::kind k : {threads::kind::cold, threads::kind::flushed})
			for (size_t size : scaling_run ? std::vector<size_t>{} : cold_sizes)
				for (int n : plan.counts)
					threads::add(ts, *r.w, k, size, placements[0], n);
	}
}

} // namespace

int main(int argc, char **argv)
{
#if !defined(_WIN32)
	// A write past the file-size limit fails and is reported, where the
	// signal would end the run with the file half written.
	signal(SIGXFSZ, SIG_IGN);
#endif
	if (!standard_descriptors_open()) {
		fprintf(stderr, "%s: standard output is closed\n", me);
		return 1;
	}
	std::vector<char *> args(argv, argv + argc);
	options o;
	if (!take_options(args, o))
		return 2;
	if (o.list_ways)
		return list_ways();
	if (!library_flags_usable(args))
		return 2;
	pages::huge huge = o.hugepages == "never"     ? pages::huge::never
			   : o.hugepages == "madvise" ? pages::huge::madvise
						      : pages::huge::as_kernel;
	if (const char *no = pages::refused(huge)) {
		fprintf(stderr, "%s: %s\n", me, no);
		return 2;
	}
	bool threaded = o.scaling || !o.threads.empty() || !o.cpus.empty();
	std::vector<int> allowed = topology::allowed();
	topology::layout layout = topology::here(allowed);
	scaling::plan plan;
	if (std::string no = threaded ? scaling::choose(o, layout, allowed, plan) : ""; !no.empty()) {
		fprintf(stderr, "%s\n", no.c_str());
		return 2;
	}

	// --scaling's copies from memory take milliseconds each: longer
	// repetitions than a sweep's keep their spread down at little cost.
	if (o.scaling && !flag_value(args, "benchmark_min_time"))
		args.insert(args.begin() + 1, const_cast<char *>("--benchmark_min_time=0.05"));
	std::string sink;
	run_flags f = library_args(args, sink);
	// Read before the library takes its flags out of args.
	double min_time = strtod(flag_value(args, "benchmark_min_time")->c_str(), nullptr);
	int repetitions = atoi(flag_value(args, "benchmark_repetitions")->c_str());
	if (std::string why = f.out.empty() ? "" : cannot_write(f.out); !why.empty()) {
		fprintf(stderr, "%s: cannot write %s: %s\n", me, f.out.c_str(), why.c_str());
		return 1;
	}
	int args_count = (int)args.size();
	args.push_back(nullptr);

	benchmark::Initialize(&args_count, args.data(), print_help);
	if (unrecognized(args_count, args.data()))
		return 2;

	// Half the memory available, as each copy may take (sizes::fits), for
	// the warm buffers held and a check beside them.
	size_t memory = sizes::memory_available();
	run_state run(memory / 2, pages::advice(huge));
	if (huge != pages::huge::as_kernel)
		run.huge_share = pages::huge_share;

	// Shown as lines of the run's context, in the table and in the JSON.
	for (const auto &[key, value] : machine::context())
		benchmark::AddCustomContext(key, value);
	benchmark::AddCustomContext("cycles_per_byte",
				    run.cycles.counting() ? "CPU cycles in user space per byte copied (warm copies)"
							  : "left out: " + run.cycles.why_not());
	benchmark::AddCustomContext("interleaving", f.interleaved ? "random" : "none");
	for (const auto &[key, value] : topology::context(layout))
		benchmark::AddCustomContext(key, value);
	benchmark::AddCustomContext("hugepages", pages::said(huge));
	benchmark::AddCustomContext("flush_instruction", flush::instruction() ? flush::instruction() : "none");
	if (threaded) {
		benchmark::AddCustomContext("threads", counts_said(plan.counts));
		benchmark::AddCustomContext("cpu_order", counts_said(plan.cpus));
	}
	std::vector<way_runner> chosen = describe_ways(o);

	size_t cache = largest_cache();
	std::vector<size_t> warm_sizes = o.sizes.empty() ? sizes::default_warm(cache, memory) : o.sizes;
	std::vector<size_t> cold_sizes = o.sizes.empty() ? sizes::default_cold() : o.sizes;
	std::string sizes_said = o.sizes.empty() ? default_sizes_said(cache) : "as given by --sizes";
	threads::team_state ts{run, threaded ? plan.cpus : std::vector<int>{}, huge, {}};
	if (!threaded) {
		register_benchmarks(run, chosen, warm_sizes, cold_sizes);
		for (const way_runner &r : chosen)
			for (size_t size : cold_sizes)
				threads::add(ts, *r.w, threads::kind::flushed, size, placements[0], 0);
	} else {
		int most = *std::max_element(plan.counts.begin(), plan.counts.end());
		if (o.scaling && o.sizes.empty()) {
			std::string skipped;
			warm_sizes.clear();
			sizes_said = "--scaling's: ";
			for (auto [size, band] : scaling::sizes_for(caches(), most, skipped)) {
				warm_sizes.push_back(size);
				sizes_said += sizes::name(size) + " (" + band + "), ";
			}
			sizes_said +=
				"by footprint, both buffers of every thread" + (skipped.empty() ? "" : "; " + skipped);
		}
		// Every thread's buffers together within half the memory.
		auto fits = [&](size_t size) { return sizes::fits(size, memory / (size_t)most); };
		if (!o.sizes.empty() || o.scaling)
			for (size_t size : warm_sizes)
				if (!fits(size)) {
					fprintf(stderr,
						"%s: --threads: %s copying %s each would take more than "
						"half of the %zu MiB of memory available\n",
						me, counted(most, "thread").c_str(), sizes::name(size).c_str(),
						memory >> 20);
					return 2;
				}
		warm_sizes.erase(
			std::remove_if(warm_sizes.begin(), warm_sizes.end(), [&](size_t s) { return !fits(s); }),
			warm_sizes.end());
		if (o.scaling)
			benchmark::AddCustomContext("scaling", "true");
		register_threaded(ts, chosen, plan, o.scaling, warm_sizes, cold_sizes);
		if (o.scaling) {
			std::vector<std::pair<size_t, int>> runs;
			for (size_t i = 0; i < chosen.size(); i++)
				for (size_t size : warm_sizes)
					for (int n : plan.counts)
						runs.emplace_back(size, n);
			double s = scaling::seconds(scaling::touch_rate(), min_time, repetitions, runs);
			fprintf(stderr, "%s: --scaling: %s (%s, %s, threads %s), about %.0f s here\n", me,
				counted((long long)runs.size(), "benchmark").c_str(),
				counted((long long)chosen.size(), "way").c_str(),
				counted((long long)warm_sizes.size(), "size").c_str(), counts_said(plan.counts).c_str(),
				s);
		}
	}
	if (o.sizes.empty() && !o.scaling)
		sizes_said += sizes::left_out_said(
			sizes::default_warm(cache, SIZE_MAX), warm_sizes,
			threaded ? *std::max_element(plan.counts.begin(), plan.counts.end()) : 1, memory);
	benchmark::AddCustomContext("sizes", sizes_said);

	// How far the run has got, where someone is watching it.
	run.progress.begin(benchmarks_run(benchmark_names(run), benchmark::GetBenchmarkFilter()), f.repetitions,
			   stderr_shows_progress());
	noise spread;
	noting_display display(spread, run.progress, f.console);
	std::unique_ptr<held_file> file = f.out.empty() ? nullptr : hold_file(f.out_format, spread);
	std::unique_ptr<threads::with_facts> facts =
		file ? std::make_unique<threads::with_facts>(file->reporter(), ts) : nullptr;
	size_t measured = benchmark::RunSpecifiedBenchmarks(&display, facts.get());
	benchmark::Shutdown();

	int status = report_failures(run) ? 1 : 0;
	if (measured == 0) {
		fprintf(stderr, "%s: %s, so nothing was measured\n", me, display.why_none().c_str());
		status = 1;
	} else if (!spread.noisy.empty()) {
		// Noise is a fact about the machine, not a failure of the run.
		fprintf(stderr, "%s: %s\n", me, spread.said().c_str());
	}
	errno = 0;
	if (!std::cout.flush() || fflush(stdout) != 0 || ferror(stdout)) {
		fprintf(stderr, "%s: cannot write standard output: %s\n", me, errno ? strerror(errno) : "write error");
		status = 1;
	}
	// A failed run, or one that measured nothing (a listing), leaves the
	// file as it was.
	if (std::string why = file && status == 0 && file->holds_runs() ? write_whole(f.out, file->text()) : "";
	    !why.empty()) {
		fprintf(stderr, "%s: cannot write %s: %s\n", me, f.out.c_str(), why.c_str());
		status = 1;
	}
	return status;
}
