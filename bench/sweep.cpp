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
#include "filter.h"
#include "pages.h"
#include "plural.h"
#include "report.h"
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
// warm aligned ones only.  Why the filter compiled to nothing in
// filter_error.
std::vector<rounds::contest> groups_of(const std::vector<way_runner> &chosen, const std::vector<int> &counts,
				       bool scaling_run, const std::vector<size_t> &warm_sizes,
				       const std::vector<size_t> &cold_sizes, const mix::sequence *calls,
				       std::string &filter_error)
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
	std::vector<bool> run = run_by_filter(names, benchmark::GetBenchmarkFilter(), filter_error);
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

// What a run is asked to do, from its command line.
struct request {
	std::vector<char *> args; // the library's, once the program's own are taken out
	std::string filter_error; // why --benchmark_filter did not compile, or ""
	options o;
	run_flags f;
	pages::huge huge = pages::huge::as_kernel;
	bool threaded = false;
	std::vector<int> allowed; // the CPUs this process may run on
	topology::layout layout;
	scaling::plan threads;
};

// The status of a run that ends before it measures, or go_on.
constexpr int go_on = -1;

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
	if (const char *no = !o.tune                        ? nullptr
			     : tune::refused()              ? tune::refused()
			     : q.threaded || !o.mix.empty() ? "--tune runs on one thread, without --threads, --cpus, "
							      "--scaling or --mix"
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

// The machine and how the run treats it, as lines of the run's context, in
// the table and in the JSON.
void describe(const request &q, const run_state &run)
{
	for (const auto &[key, value] : machine::context())
		benchmark::AddCustomContext(key, value);
	benchmark::AddCustomContext("cycles_per_byte",
				    run.cycles.counting() ? "CPU cycles in user space per byte copied (warm copies)"
							  : "left out: " + run.cycles.why_not());
	for (const auto &[key, value] : topology::context(q.layout))
		benchmark::AddCustomContext(key, value);
	benchmark::AddCustomContext("hugepages", pages::said(q.huge));
	benchmark::AddCustomContext("flush_instruction", flush::instruction() ? flush::instruction() : "none");
	if (q.threaded) {
		benchmark::AddCustomContext("threads", counts_said(q.threads.counts));
		benchmark::AddCustomContext("cpu_order", counts_said(q.threads.cpus));
	}
}

// The ways a run compares, and what holds them.
struct way_choice {
	std::unique_ptr<pinning::pin> held;  // the thread of a run without threads, on its CPU
	std::vector<tune::setting> settings; // --tune's, whose strings the tuned ways point into
	std::vector<way> tuned_ways;         // each setting a way
	std::vector<way_runner> tuned;
	std::vector<std::unique_ptr<tune::child>> children; // each setting's process
	std::vector<way_runner> chosen;                     // in the table's order, the tuned last
};

int choose_ways(const request &q, way_choice &c)
{
	// A run without threads holds its one thread on one CPU: a thread free
	// to move between two CPUs of a shared host times each trial on either,
	// and their speeds differ.  --tune's children are held on it too.
	int cpu = q.allowed.empty() ? pinning::current_cpu() : q.allowed[0];
	if (!q.threaded) {
		c.held = std::make_unique<pinning::pin>(cpu);
		if (!c.held->why.empty()) {
			fprintf(stderr, "%s: %s\n", me, c.held->why.c_str());
			return 1;
		}
		benchmark::AddCustomContext("rounds_cpu", std::to_string(cpu));
	}
	if (q.o.tune)
		c.settings = tune::settings(cache_size(1), largest_cache());
	c.tuned_ways.reserve(c.settings.size());
	for (const tune::setting &t : c.settings) {
		c.children.push_back(std::make_unique<tune::child>(t, cpu));
		if (std::string why = c.children.back()->why; !why.empty()) {
			fprintf(stderr, "%s: --tune: %s\n", me, why.c_str());
			return 1;
		}
		// memcpy's red, lighter and browner, one for each setting.
		static const char *const colours[] = {"#ff9896", "#c49c94", "#f7b6d2", "#dbdb8d"};
		c.tuned_ways.push_back({t.way.c_str(), t.description.c_str(), t.way.c_str(),
					colours[c.tuned_ways.size() % std::size(colours)], "C runtime", "", false, 0,
					libc_memcpy});
		c.tuned.push_back({&c.tuned_ways.back(), nullptr, nullptr});
		benchmark::AddCustomContext("tunable/" + t.way, t.tunable);
	}
	c.chosen = describe_ways(q.o, c.tuned);
	return go_on;
}

// What a run copies: its sizes, and a traced program's mix.
struct copies_plan {
	std::vector<size_t> warm, cold;
	mix::sequence calls;
	bool mixed = false;
};

int plan_copies(const request &q, size_t memory, copies_plan &p)
{
	const options &o = q.o;
	size_t cache = largest_cache();
	p.warm = o.sizes.empty() ? sizes::default_warm(cache, memory) : o.sizes;
	p.cold = o.sizes.empty() ? sizes::default_cold() : o.sizes;
	std::string said = o.sizes.empty() ? default_sizes_said(cache) : "as given by --sizes";
	int most = q.threaded ? *std::max_element(q.threads.counts.begin(), q.threads.counts.end()) : 1;
	if (q.threaded) {
		if (o.scaling && o.sizes.empty()) {
			std::string skipped;
			p.warm.clear();
			said = "--scaling's: ";
			for (auto [size, band] : scaling::sizes_for(caches(), most, skipped)) {
				p.warm.push_back(size);
				said += sizes::name(size) + " (" + band + "), ";
			}
			said += "by footprint, both buffers of every thread" + (skipped.empty() ? "" : "; " + skipped);
		}
		// Every thread's buffers together within half the memory.
		auto fits = [&](size_t size) { return sizes::fits(size, memory / (size_t)most); };
		if (!o.sizes.empty() || o.scaling)
			for (size_t size : p.warm)
				if (!fits(size)) {
					fprintf(stderr,
						"%s: --threads: %s copying %s each would take more than "
						"half of the %zu MiB of memory available\n",
						me, counted(most, "thread").c_str(), sizes::name(size).c_str(),
						memory >> 20);
					return 2;
				}
		p.warm.erase(std::remove_if(p.warm.begin(), p.warm.end(), [&](size_t s) { return !fits(s); }),
			     p.warm.end());
		if (o.scaling)
			benchmark::AddCustomContext("scaling", "true");
	}
	if (o.sizes.empty() && !o.scaling)
		said += sizes::left_out_said(sizes::default_warm(cache, SIZE_MAX), p.warm, most, memory);
	benchmark::AddCustomContext("sizes", said);
	if (o.mix.empty())
		return go_on;
	// Each thread's two areas within half the memory, as any copy's, and
	// both within half the largest cache, as the buffers a program is
	// copying are mostly cached; a pass that needs more goes round them
	// again.
	size_t area = std::min(memory / 4 / (size_t)most, std::max<size_t>(cache, 1 << 20) / 4);
	if (std::string no = mix::load(o.mix, area, p.calls); !no.empty()) {
		fprintf(stderr, "%s: %s\n", me, no.c_str());
		return 2;
	}
	// A call wider than the areas' bound gets areas of its own width.
	if (!sizes::fits(p.calls.area, memory / (size_t)most)) {
		fprintf(stderr,
			"%s: --mix: %s has copies whose buffers would take more than half of the %zu MiB of memory "
			"available\n",
			me, o.mix.c_str(), memory >> 20);
		return 2;
	}
	p.mixed = true;
	benchmark::AddCustomContext("mix", p.calls.said);
	if (p.calls.copy_share >= 0)
		benchmark::AddCustomContext("mix_copy_share", std::to_string(p.calls.copy_share));
	if (o.sizes.empty())
		p.warm.clear(), p.cold.clear();
	return go_on;
}

// The run's groups, each way with what makes its copies, and how they are
// timed, said in the context.
std::vector<rounds::contest> register_groups(request &q, const way_choice &w, const copies_plan &p,
					     rounds::plan &pl)
{
	std::vector<rounds::contest> contests = groups_of(w.chosen, q.threaded ? q.threads.counts : std::vector<int>{0},
							  q.o.scaling, p.warm, p.cold, p.mixed ? &p.calls : nullptr,
							  q.filter_error);
	// A tuned memcpy's copies are its child's; it has no pass over a mix.
	for (rounds::contest &c : contests) {
		c.entrants.erase(std::remove_if(c.entrants.begin(), c.entrants.end(),
						[&](const rounds::entrant &e) { return !e.r->batch && c.g.calls; }),
				 c.entrants.end());
		for (rounds::entrant &e : c.entrants)
			for (size_t i = 0; i < w.tuned.size() && !e.r->batch; i++)
				if (e.r->w == w.tuned[i].w)
					e.remote = w.children[i].get();
	}
	for (const auto &[way, with] : pl.same_code)
		benchmark::AddCustomContext("same_code/" + way, with);
	benchmark::AddCustomContext("interleaving", "rounds");
	benchmark::AddCustomContext("rounds", "at least " + std::to_string(q.f.min_rounds) +
						      " a group, then more for undecided groups within " +
						      std::to_string((int)q.o.budget) +
						      " s; each round times every way once, in a fresh random order");
	benchmark::AddCustomContext("level_margin", percent(q.o.level_margin));
	if (q.o.scaling) {
		std::vector<std::pair<size_t, int>> groups;
		groups.reserve(contests.size());
		for (const rounds::contest &c : contests)
			groups.emplace_back(c.g.size, c.g.threads);
		double s = scaling::seconds(scaling::touch_rate(), q.f.trial_seconds, q.f.min_rounds, w.chosen.size(),
					    groups);
		fprintf(stderr,
			"%s: --scaling: %s (%s, %s, threads %s), about %.0f s here for the first %s, at most %.0f s "
			"in all\n",
			me, counted((long long)contests.size() * (long long)w.chosen.size(), "benchmark").c_str(),
			counted((long long)w.chosen.size(), "way").c_str(),
			counted((long long)p.warm.size(), "size").c_str(), counts_said(q.threads.counts).c_str(), s,
			counted(q.f.min_rounds, "round").c_str(), std::max(s, q.o.budget));
	}
	return contests;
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
	noise spread;
	noting_display display(spread, run.progress, q.f.console);
	std::unique_ptr<held_file> file =
		q.f.out.empty() ? nullptr : hold_file(q.f.out_format, spread, report::verdicts_json(record));
	size_t measured = record.groups.empty() ? 0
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
	describe(q, run);
	way_choice w;
	if (int status = choose_ways(q, w); status != go_on)
		return status;
	size_t memory = sizes::memory_available();
	copies_plan p;
	if (int status = plan_copies(q, memory, p); status != go_on)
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
	std::vector<rounds::contest> contests = register_groups(q, w, p, pl);

	run.progress.begin(stderr_shows_progress());
	if (!q.f.listing)
		rounds::run_all(pl, contests, q.f.min_rounds, q.o.budget);
	results::run record = rounds::record(pl, contests, q.f.min_rounds);
	std::vector<std::pair<std::string, std::string>> file_lines = rounds::facts(contests, !pl.cpus.empty());
	for (const auto &line : verdicts_said(contests))
		file_lines.push_back(line);
	return finish(q, run, record, contests, file_lines);
}
