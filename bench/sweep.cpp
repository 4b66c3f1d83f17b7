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
#include <random>
#include <string>
#include <vector>

#include "benchmarks.h"
#include "cpu.h"
#include "flush.h"
#include "machine.h"
#include "mix.h"
#include "options.h"
#include "pages.h"
#include "plural.h"
#include "reporters.h"
#include "scaling.h"
#include "pinning.h"
#include "rounds.h"
#include "sizes.h"
#include "system.h"
#include "topology.h"
#include "tune.h"

namespace {

constexpr const char *me = program;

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

// The size of the level's data cache, or 0 where it is not known.
size_t cache_size(int level)
{
	for (const auto &c : benchmark::CPUInfo::Get().caches)
		if (c.level == level && c.type != "Instruction")
			return (size_t)c.size;
	return 0;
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
std::vector<way_runner> describe_ways(const options &o, const std::vector<way_runner> &tuned)
{
	std::vector<way_runner> chosen, every = all_ways();
	every.insert(every.end(), tuned.begin(), tuned.end());
	std::string left_out, names;
	for (const way_runner &r : every) {
		const way *w = r.w;
		if (*w->needs && !machine::has(w->needs)) {
			left_out += (left_out.empty() ? "" : ", ") + std::string(w->name) + " (needs " + w->needs + ")";
			continue;
		}
		if (o.ways.empty() || !r.batch || std::find(o.ways.begin(), o.ways.end(), w->name) != o.ways.end()) {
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

// The groups of a run, each with the chosen ways the filter lets through:
// warm copies at every placement and size, cold and flushed ones aligned,
// at each thread count (0 for a run without threads); with --scaling,
// warm aligned ones only.
std::vector<rounds::contest> groups_of(const std::vector<way_runner> &chosen, const std::vector<int> &counts,
				       bool scaling_run, const std::vector<size_t> &warm_sizes,
				       const std::vector<size_t> &cold_sizes, const mix::sequence *calls)
{
	std::vector<rounds::group> groups;
	for (int n : counts) {
		if (calls)
			groups.push_back({rounds::kind::mix, &rounds::traced, calls->bytes, n, calls});
		for (const placement &p : placements)
			for (size_t size : warm_sizes)
				if (!scaling_run || &p == &placements[0])
					groups.push_back({rounds::kind::warm, &p, size, n, nullptr});
		for (rounds::kind k : {rounds::kind::cold, rounds::kind::flushed})
			for (size_t size : scaling_run ? std::vector<size_t>{} : cold_sizes)
				groups.push_back({k, &placements[0], size, n, nullptr});
	}
	std::vector<std::string> names;
	for (const rounds::group &g : groups)
		for (const way_runner &r : chosen)
			names.push_back(rounds::benchmark_name(g, *r.w) + "/manual_time" +
					(g.threads ? "/threads:" + std::to_string(g.threads) : ""));
	std::vector<bool> run = run_by_filter(names, benchmark::GetBenchmarkFilter());
	std::vector<rounds::contest> contests;
	size_t i = 0;
	for (const rounds::group &g : groups) {
		rounds::contest c;
		c.g = g;
		for (const way_runner &r : chosen)
			if (run[i++]) {
				c.entrants.emplace_back();
				c.entrants.back().r = &r;
			}
		if (!c.entrants.empty())
			contests.push_back(std::move(c));
	}
	return contests;
}

std::string percent(double share)
{
	char s[32];
	snprintf(s, sizeof s, "%g%%", 100 * share);
	return s;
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
		return std::to_string(alone) + " groups with one way only: nothing to compare";
	std::string s = std::to_string(real + level) + " of " + std::to_string(compared) + " groups decided (" +
			std::to_string(real) + " a real lead, " + std::to_string(level) + " level)";
	if (undecided)
		s += ", " + std::to_string(undecided) + " undecided within the budget" + named +
		     (undecided > 5 ? ", ..." : "");
	if (alone)
		s += "; " + std::to_string(alone) + " with one way only";
	return s;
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
	if (const char *no = !o.tune                      ? nullptr
			     : tune::refused()            ? tune::refused()
			     : threaded || !o.mix.empty() ? "--tune runs on one thread, without --threads, --cpus, "
							    "--scaling or --mix"
							  : nullptr) {
		fprintf(stderr, "%s: %s\n", me, no);
		return 2;
	}
	std::vector<int> allowed = topology::allowed();
	topology::layout layout = topology::here(allowed);
	scaling::plan plan;
	if (std::string no = threaded ? scaling::choose(o, layout, allowed, plan) : ""; !no.empty()) {
		fprintf(stderr, "%s\n", no.c_str());
		return 2;
	}

	std::string sink;
	run_flags f = library_args(args, sink);
	if (std::string why = f.out.empty() ? "" : cannot_write(f.out); !why.empty()) {
		fprintf(stderr, "%s: cannot write %s: %s\n", me, f.out.c_str(), why.c_str());
		return 1;
	}
	int args_count = (int)args.size();
	args.push_back(nullptr);

	benchmark::Initialize(&args_count, args.data(), print_help);
	if (unrecognized(args_count, args.data()))
		return 2;

	size_t memory = sizes::memory_available();
	run_state run(pages::advice(huge));
	if (huge != pages::huge::as_kernel)
		run.huge_share = pages::huge_share;

	// Shown as lines of the run's context, in the table and in the JSON.
	for (const auto &[key, value] : machine::context())
		benchmark::AddCustomContext(key, value);
	benchmark::AddCustomContext("cycles_per_byte",
				    run.cycles.counting() ? "CPU cycles in user space per byte copied (warm copies)"
							  : "left out: " + run.cycles.why_not());
	for (const auto &[key, value] : topology::context(layout))
		benchmark::AddCustomContext(key, value);
	benchmark::AddCustomContext("hugepages", pages::said(huge));
	benchmark::AddCustomContext("flush_instruction", flush::instruction() ? flush::instruction() : "none");
	if (threaded) {
		benchmark::AddCustomContext("threads", counts_said(plan.counts));
		benchmark::AddCustomContext("cpu_order", counts_said(plan.cpus));
	}
	// A run without threads holds its one thread on one CPU: a thread free
	// to move between two CPUs of a shared host times each trial on either,
	// and their speeds differ.  --tune's children are held on it too.
	int cpu = allowed.empty() ? pinning::current_cpu() : allowed[0];
	std::unique_ptr<pinning::pin> held_here = threaded ? nullptr : std::make_unique<pinning::pin>(cpu);
	if (held_here && !held_here->why.empty()) {
		fprintf(stderr, "%s: %s\n", me, held_here->why.c_str());
		return 1;
	}
	if (held_here)
		benchmark::AddCustomContext("rounds_cpu", std::to_string(cpu));
	std::vector<tune::setting> settings;
	std::vector<std::unique_ptr<tune::child>> children;
	std::vector<way> tuned_ways;
	std::vector<way_runner> tuned;
	if (o.tune) {
		settings = tune::settings(cache_size(1), largest_cache());
		tuned_ways.reserve(settings.size());
		for (const tune::setting &t : settings) {
			children.push_back(std::make_unique<tune::child>(t, cpu));
			if (std::string why = children.back()->why; !why.empty()) {
				fprintf(stderr, "%s: --tune: %s\n", me, why.c_str());
				return 1;
			}
			tuned_ways.push_back({t.way.c_str(), t.description.c_str(), t.way.c_str(), "#ff9896",
					      "C runtime", "", false, 0, libc_memcpy});
			tuned.push_back({&tuned_ways.back(), nullptr, nullptr});
			benchmark::AddCustomContext("tunable/" + t.way, t.tunable);
		}
	}
	std::vector<way_runner> chosen = describe_ways(o, tuned);

	size_t cache = largest_cache();
	std::vector<size_t> warm_sizes = o.sizes.empty() ? sizes::default_warm(cache, memory) : o.sizes;
	std::vector<size_t> cold_sizes = o.sizes.empty() ? sizes::default_cold() : o.sizes;
	std::string sizes_said = o.sizes.empty() ? default_sizes_said(cache) : "as given by --sizes";
	if (threaded) {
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
	}
	if (o.sizes.empty() && !o.scaling)
		sizes_said += sizes::left_out_said(
			sizes::default_warm(cache, SIZE_MAX), warm_sizes,
			threaded ? *std::max_element(plan.counts.begin(), plan.counts.end()) : 1, memory);
	benchmark::AddCustomContext("sizes", sizes_said);

	mix::sequence calls;
	if (!o.mix.empty()) {
		// Each thread's two areas within half the memory, as any copy's.
		size_t threads = threaded ? (size_t)*std::max_element(plan.counts.begin(), plan.counts.end()) : 1;
		// Both areas within half the largest cache, as the buffers a
		// program is copying are mostly cached; a pass that needs more
		// goes round them again.
		size_t area = std::min(memory / 4 / threads, std::max<size_t>(largest_cache(), 1 << 20) / 4);
		if (std::string no = mix::load(o.mix, area, calls); !no.empty()) {
			fprintf(stderr, "%s: %s\n", me, no.c_str());
			return 2;
		}
		benchmark::AddCustomContext("mix", calls.said);
		if (calls.copy_share >= 0)
			benchmark::AddCustomContext("mix_copy_share", std::to_string(calls.copy_share));
		if (o.sizes.empty())
			warm_sizes.clear(), cold_sizes.clear();
	}
	std::vector<rounds::contest> contests =
		groups_of(chosen, threaded ? plan.counts : std::vector<int>{0}, o.scaling, warm_sizes, cold_sizes,
			  o.mix.empty() ? nullptr : &calls);
	// A tuned memcpy's copies are its child's; it has no pass over a mix.
	for (rounds::contest &c : contests) {
		c.entrants.erase(std::remove_if(c.entrants.begin(), c.entrants.end(),
						[&](const rounds::entrant &e) { return !e.r->batch && c.g.calls; }),
				 c.entrants.end());
		for (rounds::entrant &e : c.entrants)
			for (size_t i = 0; i < tuned.size() && !e.r->batch; i++)
				if (e.r->w == tuned[i].w)
					e.remote = children[i].get();
	}
	std::random_device seed;
	rounds::plan pl{run,
			threaded ? plan.cpus : std::vector<int>{},
			f.trial_seconds,
			o.level_margin,
			machine::same_code(),
			std::mt19937_64(seed())};
	for (const auto &[way, with] : pl.same_code)
		benchmark::AddCustomContext("same_code/" + way, with);
	benchmark::AddCustomContext("interleaving", "rounds");
	benchmark::AddCustomContext("rounds", "at least " + std::to_string(f.min_rounds) +
						      " a group, then more for undecided groups within " +
						      std::to_string((int)o.budget) +
						      " s; each round times every way "
						      "once, in a fresh random order");
	benchmark::AddCustomContext("level_margin", percent(o.level_margin));
	if (o.scaling) {
		std::vector<std::pair<size_t, int>> groups;
		groups.reserve(contests.size());
		for (const rounds::contest &c : contests)
			groups.emplace_back(c.g.size, c.g.threads);
		double s =
			scaling::seconds(scaling::touch_rate(), f.trial_seconds, f.min_rounds, chosen.size(), groups);
		fprintf(stderr,
			"%s: --scaling: %s (%s, %s, threads %s), about %.0f s here for the first %s, at most %.0f s "
			"in all\n",
			me, counted((long long)contests.size() * (long long)chosen.size(), "benchmark").c_str(),
			counted((long long)chosen.size(), "way").c_str(),
			counted((long long)warm_sizes.size(), "size").c_str(), counts_said(plan.counts).c_str(), s,
			counted(f.min_rounds, "round").c_str(), std::max(s, o.budget));
	}

	// Measured before the library runs anything, which then reports it.
	run.progress.begin(stderr_shows_progress());
	if (!f.listing)
		rounds::run_all(pl, contests, f.min_rounds, o.budget);
	rounds::publish(run, contests);
	std::vector<std::pair<std::string, std::string>> file_lines = rounds::facts(contests, !pl.cpus.empty());
	for (const auto &line : verdicts_said(contests))
		file_lines.push_back(line);

	noise spread;
	noting_display display(spread, run.progress, f.console);
	std::unique_ptr<held_file> file = f.out.empty() ? nullptr : hold_file(f.out_format, spread);
	std::unique_ptr<rounds::with_context> adding =
		file ? std::make_unique<rounds::with_context>(file->reporter(), file_lines) : nullptr;
	// The filter chose the groups' ways already; where it chose none, the
	// library says why in its own words.
	size_t measured = benchmark::RunSpecifiedBenchmarks(&display, adding.get(),
							    contests.empty() ? benchmark::GetBenchmarkFilter() : "all");
	benchmark::Shutdown();

	int status = report_failures(run) ? 1 : 0;
	if (measured == 0) {
		fprintf(stderr, "%s: %s, so nothing was measured\n", me, display.why_none().c_str());
		status = 1;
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
	// An undecided group is a fact about the machine, not a failure; a
	// failed run says only why it failed.
	if (status == 0 && !f.listing)
		fprintf(stderr, "%s: %s\n", me, decided_said(contests).c_str());
	return status;
}
