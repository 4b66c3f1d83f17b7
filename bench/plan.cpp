#include "plan.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "context.h"
#include "cpu.h"
#include "filter.h"
#include "flush.h"
#include "machine.h"
#include "plural.h"
#include "program.h"
#include "sizes.h"
#include "trials.h"

namespace {

constexpr const char *me = program;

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
std::vector<way_runner> describe_ways(const options &o, const std::vector<way_runner> &tuned, results::facts &facts)
{
	std::vector<way_runner> chosen, every = all_ways();
	every.insert(every.end(), tuned.begin(), tuned.end());
	std::string left_out;
	for (const way_runner &r : every) {
		const way *w = r.w;
		if (*w->needs && !machine::has(w->needs)) {
			left_out += (left_out.empty() ? "" : ", ") + std::string(w->name) + " (needs " + w->needs + ")";
			continue;
		}
		if (o.ways.empty() || !r.batch || std::find(o.ways.begin(), o.ways.end(), w->name) != o.ways.end()) {
			chosen.push_back(r);
			facts.chosen.emplace_back(w->name);
		}
		facts.ways.push_back({w->name, w->legend, w->colour, w->description, w->family});
	}
	facts.ways_left_out = left_out.empty() ? "none: this machine runs every way" : left_out;
	return chosen;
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

// What a mix will take, said before it runs: a call of a gigabyte checks
// and replays for minutes.  Each way is checked at the mix's most frequent
// calls, each check first touching about four times the call's size; a
// trial lasts its least length or one pass; each thread first touches its
// two areas once.
void say_mix_seconds(const request &q, const way_choice &w, const copies_plan &p)
{
	double rate = scaling::touch_rate(), checks = 0;
	for (const mix::call &c : trials::checked_calls(p.calls))
		checks += 4.0 * (double)c.size / rate;
	double trial = std::max(q.f.trial_seconds, (double)p.calls.bytes / scaling::copy_rate());
	int teams = q.threaded ? (int)q.threads.counts.size() : 1, most = 1;
	for (int n : q.threaded ? q.threads.counts : std::vector<int>{})
		most = std::max(most, n);
	double s = (double)w.chosen.size() * (checks + teams * (q.f.min_rounds + 2) * trial) +
		   2.5 * (double)p.calls.area * most / rate;
	fprintf(stderr, "%s: --mix: %s, about %.0f s here for the mix's first %s, at most %.0f s in all\n", me,
		counted((long long)w.chosen.size() * teams, "benchmark").c_str(), s,
		counted(q.f.min_rounds, "round").c_str(), std::max(s, q.o.budget));
}

} // namespace

void describe(const request &q, const run_state &run, results::facts &facts)
{
	facts.machine = machine::context();
	for (const auto &line : topology::context(q.layout))
		facts.machine.push_back(line);
	facts.cycles_per_byte = run.cycles.counting() ? "CPU cycles in user space per byte copied (warm copies)"
						      : "left out: " + run.cycles.why_not();
	facts.hugepages = pages::said(q.huge);
	facts.flush_instruction = flush::instruction() ? flush::instruction() : "none";
	facts.threaded = q.threaded;
	if (q.threaded)
		facts.threads = q.threads.counts, facts.cpu_order = q.threads.cpus;
}

int choose_ways(const request &q, way_choice &c, results::facts &facts)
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
		facts.rounds_cpu = cpu;
	}
	if (q.o.tune)
		c.settings = tune::settings(cache_size(1), largest_cache(), facts.tune_left_out);
	facts.tuned = q.o.tune;
	c.tuned_ways.reserve(c.settings.size());
	for (const tune::setting &t : c.settings) {
		c.children.push_back(std::make_unique<tune::child>(t, cpu));
		if (std::string why = c.children.back()->why; !why.empty()) {
			fprintf(stderr, "%s: --tune: %s\n", me, why.c_str());
			return 1;
		}
		// memcpy's reds, darker, lighter, crimson, ochre, rust and plum: as
		// far from each other and from every way's colour (25 or more in
		// CIELAB's distance) as a family of red allows, one for each child
		// way: the settings and the two baselines.
		static const char *const colours[] = {"#7f0000", "#ff7f7f", "#c51b7d", "#b8860b", "#b15928", "#7a0177"};
		c.tuned_ways.push_back({t.way.c_str(), t.description.c_str(), t.way.c_str(),
					colours[c.tuned_ways.size() % std::size(colours)], "C runtime", "", false, 0,
					libc_memcpy});
		c.tuned.push_back({&c.tuned_ways.back(), nullptr, nullptr});
		if (!t.tunable.empty())
			facts.tunables.emplace_back(t.way, t.tunable);
		if (t.way != tune::baseline)
			facts.reaches.emplace_back(t.way, tune::reach_said(t.reach));
	}
	c.chosen = describe_ways(q.o, c.tuned, facts);
	return go_on;
}

int plan_copies(const request &q, size_t memory, copies_plan &p, results::facts &facts)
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
		facts.scaling = o.scaling;
	}
	if (o.sizes.empty() && !o.scaling)
		said += sizes::left_out_said(sizes::default_warm(cache, SIZE_MAX), p.warm, most, memory);
	facts.sizes = said;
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
	facts.mix = p.calls.said;
	facts.mix_copy_share = p.calls.copy_share;
	if (o.sizes.empty())
		p.warm.clear(), p.cold.clear();
	return go_on;
}

std::vector<rounds::contest> register_groups(request &q, const way_choice &w, const copies_plan &p, rounds::plan &pl,
					     results::facts &facts)
{
	std::vector<rounds::contest> contests =
		groups_of(w.chosen, q.threaded ? q.threads.counts : std::vector<int>{0}, q.o.scaling, p.warm, p.cold,
			  p.mixed ? &p.calls : nullptr, q.filter_error);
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
	facts.same_code = pl.same_code;
	facts.min_rounds = q.f.min_rounds;
	facts.budget = q.o.budget;
	facts.level_margin = q.o.level_margin;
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
	if (p.mixed)
		say_mix_seconds(q, w, p);
	return contests;
}
