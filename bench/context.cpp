/*
 * Turns the run's facts into key and value strings and registers them with the benchmark library,
 * which writes its context ahead of the results, so add_context must be called before the
 * benchmarks run. Facts kept per way get a key prefix such as way/ or reach/, which keeps them
 * apart from the fixed keys. Several lines are added only when the run has something to put in
 * them.
 */
#include "context.h"

#include <benchmark/benchmark.h>

#include <string>

#include "numbers.h"
#include "tune.h"

std::string counts_said(const std::vector<int> &counts)
{
	std::string s;
	for (int n : counts)
		s += (s.empty() ? "" : " ") + std::to_string(n);
	return s;
}

void add_context(const results::facts &f)
{
	auto add = [](const std::string &key, const std::string &value) { benchmark::AddCustomContext(key, value); };
	for (const auto &[key, value] : f.machine)
		add(key, value);
	add("cycles_per_byte", f.cycles_per_byte);
	add("hugepages", f.hugepages);
	add("flush_instruction", f.flush_instruction);
	if (f.threaded) {
		add("threads", counts_said(f.threads));
		add("cpu_order", counts_said(f.cpu_order));
	}
	// CPU 0 is a valid number, so only a negative one leaves the line out.
	if (f.rounds_cpu >= 0)
		add("rounds_cpu", std::to_string(f.rounds_cpu));
	if (f.tuned) {
		add("tune_baseline", tune::baseline);
		add("tune_again", tune::again);
	}
	for (const auto &[way, tunable] : f.tunables)
		add("tunable/" + way, tunable);
	for (const auto &[way, sizes] : f.reaches)
		add("reach/" + way, sizes);
	if (!f.tune_left_out.empty())
		add("tune_left_out", f.tune_left_out);
	// legend | colour | description | family, as the chart reads them
	for (const results::way_facts &w : f.ways)
		add("way/" + w.name, w.legend + " | " + w.colour + " | " + w.description + " | " + w.family);
	add("ways_left_out", f.ways_left_out);
	std::string names;
	for (const std::string &w : f.chosen)
		names += (names.empty() ? "" : " ") + w;
	add("ways", names);
	if (f.scaling)
		add("scaling", "true");
	add("sizes", f.sizes);
	if (!f.mix.empty())
		add("mix", f.mix);
	// A share of 0 is still written; a negative one is not.
	if (!f.mix.empty() && f.mix_copy_share >= 0)
		add("mix_copy_share", exact_number(f.mix_copy_share));
	for (const auto &[way, with] : f.same_code)
		add("same_code/" + way, with);
	add("interleaving", "rounds");
	// The cast drops part seconds: a budget of 90.5 reads as 90 s.
	add("rounds", "at least " + std::to_string(f.min_rounds) + " a group, then more for undecided groups within " +
			      std::to_string((int)f.budget) +
			      " s; each round times every way once, in a fresh random order");
	// The margin is held as a fraction, so 0.02 becomes 2 before the percent sign.
	add("level_margin", short_number(100 * f.level_margin) + "%");
}
