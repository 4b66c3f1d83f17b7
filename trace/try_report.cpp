/*
 * Turns the timings of a --try run into comparisons between arms, then into JSON or a few lines of
 * text. compare_arms goes first, and its result is handed, with the same try_result, to try_json
 * and try_summary. Verdicts are settled in compare_arms and only printed by the writers, so the
 * two outputs agree. Each arm's own copy figures come instead from copies_of_arm, which both
 * writers call. Arm 0 is the reference throughout, and each round must hold one timing per arm, in
 * the order of r.arms.
 */
#include "try_report.h"

#include "numbers.h"
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace {

// Takes its own copy, so sorting leaves the caller's rounds in order. The two indices meet on the
// middle value for an odd count (2 and 2 of five) and straddle the middle for an even one (1 and 2
// of four). An empty list gives 0.
double median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	return (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
}

double cpu_of(const try_timing &t) { return t.user_seconds + t.system_seconds; }

// A run's copy seconds where they can be compared by ratio: sampled, and
// some samples inside copies.
bool copies_measured(const try_timing &t) { return t.copies.seconds && *t.copies.seconds > 0; }

// An absent value becomes JSON null, so the key is still written and a reader can tell "not
// measured" from 0.
nlohmann::ordered_json optional_json(const std::optional<double> &v)
{
	return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

nlohmann::ordered_json text_json(const std::optional<std::string> &v)
{
	return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

// An arm's copies over its rounds: the median of each run's seconds, and
// the share with its interval from the samples of every round pooled, so
// that the interval is the share's own; none where a round's run was not
// sampled.
struct arm_copies {
	// Set together or not at all: a reader that finds seconds may take the other three without
	// checking.
	std::optional<double> seconds, share, share_low, share_high;
	std::optional<std::string> unmeasured;
	uint64_t median_calls = 0;
};

arm_copies copies_of_arm(const try_result &r, size_t a)
{
	arm_copies c;
	std::vector<double> seconds, calls;
	uint64_t samples = 0, copy_samples = 0;
	for (const std::vector<try_timing> &round : r.ran) {
		const try_copies &k = round[a].copies;
		// Calls are counted before the sampling test, so median_calls covers the unsampled rounds
		// too.
		calls.push_back(static_cast<double>(k.calls));
		if (!k.share || !k.seconds) {
			// The first round without samples gives the reason; later ones do not overwrite it.
			if (!c.unmeasured)
				c.unmeasured = k.unmeasured.value_or("not sampled throughout");
			continue;
		}
		seconds.push_back(*k.seconds);
		samples += k.samples;
		copy_samples += k.copy_samples;
	}
	// An even number of rounds can give a half, which the cast drops: 3 and 4 calls give 3.
	c.median_calls = static_cast<uint64_t>(median(calls));
	// One unsampled round withholds the figures for the whole arm. Where the rounds were sampled
	// but hold no samples, unmeasured stays empty, and returning here also avoids a division by
	// zero.
	if (c.unmeasured || samples == 0)
		return c;
	c.seconds = median(seconds);
	// Pooling weights each round by its samples: 1 of 10 and 90 of 100 give 91 of 110, about 0.83,
	// where the mean of the two shares would be 0.5.
	c.share = static_cast<double>(copy_samples) / static_cast<double>(samples);
	std::pair<double, double> interval = wilson_interval(copy_samples, samples);
	c.share_low = interval.first;
	c.share_high = interval.second;
	return c;
}

// The sweep's rule, read both ways: level within the margin; faster where
// the C library's time over the arm's is real, slower where the arm's over
// the C library's is.
std::string verdict_of(const paired::estimate &e)
{
	paired::estimate inverse = e;
	inverse.ratio = 1 / e.ratio;
	// Taking reciprocals swaps the ends: 0.8 (0.75 to 0.9) becomes 1.25 (1.11 to 1.33). Without an
	// interval the ends are not divided by, just set to 0.
	inverse.low = e.has_interval ? 1 / e.high : 0;
	inverse.high = e.has_interval ? 1 / e.low : 0;
	if (paired::judge(e, try_level_margin) == paired::verdict::level)
		return "level";
	if (paired::judge(inverse, try_level_margin) == paired::verdict::real)
		return "faster";
	if (paired::judge(e, try_level_margin) == paired::verdict::real)
		return "slower";
	return "undecided";
}

nlohmann::ordered_json estimate_json(const paired::estimate &e, const std::string &verdict)
{
	nlohmann::ordered_json j;
	j["ratio"] = e.ratio;
	// Null rather than a number where there were too few rounds, so that no reader takes a
	// placeholder for a bound.
	j["low"] = e.has_interval ? nlohmann::ordered_json(e.low) : nlohmann::ordered_json();
	j["high"] = e.has_interval ? nlohmann::ordered_json(e.high) : nlohmann::ordered_json();
	j["verdict"] = verdict;
	return j;
}

std::string estimate_text(const paired::estimate &e, const std::string &verdict)
{
	char s[128];
	if (e.has_interval)
		snprintf(s, sizeof s, "%.3f (%.3f to %.3f) %s", e.ratio, e.low, e.high, verdict.c_str());
	else
		snprintf(s, sizeof s, "%.3f (too few rounds for an interval) %s", e.ratio, verdict.c_str());
	return s;
}

std::string percent(double share)
{
	char s[32];
	// The share is a fraction of one: 0.125 prints as 12.5 %.
	snprintf(s, sizeof s, "%.1f %%", 100 * share);
	return s;
}

} // namespace

std::vector<try_comparison> compare_arms(const try_result &r)
{
	std::vector<try_comparison> out;
	// Starts at 1 because arm 0 is what the others are set against; a run with one arm gives an
	// empty list.
	for (size_t a = 1; a < r.arms.size(); a++) {
		std::vector<double> wall, cpu, copy;
		// One round that cannot be compared clears the flag for the arm, and the ratios gathered
		// from its other rounds are then left unused.
		bool cpu_measured = true, copy_measured = true;
		for (const std::vector<try_timing> &round : r.ran) {
			// Stricter than copies_of_arm: a sampled run with no time in copies still has a share
			// of 0 %, but it has no usable ratio or logarithm.
			if (copies_measured(round[a]) && copies_measured(round[0]))
				copy.push_back(std::log(*round[a].copies.seconds / *round[0].copies.seconds));
			else
				copy_measured = false;
			// Logarithms put a doubling and a halving equally far from zero, at 0.69 and -0.69.
			// Dividing within a round pairs each arm with the reference run of that same round.
			wall.push_back(std::log(round[a].wall_seconds / round[0].wall_seconds));
			if (cpu_of(round[a]) > 0 && cpu_of(round[0]) > 0)
				cpu.push_back(std::log(cpu_of(round[a]) / cpu_of(round[0])));
			else
				cpu_measured = false;
		}
		try_comparison c;
		c.arm = a;
		c.wall = paired::hodges_lehmann(wall);
		c.wall_verdict = verdict_of(c.wall);
		c.cpu_measured = cpu_measured;
		// When the flag is false, the estimate and verdict keep their defaults, so readers must
		// test the flag first.
		if (cpu_measured) {
			c.cpu = paired::hodges_lehmann(cpu);
			c.cpu_verdict = verdict_of(c.cpu);
		}
		c.copy_measured = copy_measured;
		if (copy_measured) {
			c.copy = paired::hodges_lehmann(copy);
			c.copy_verdict = verdict_of(c.copy);
		}
		out.push_back(c);
	}
	return out;
}

std::string try_json(const try_result &r, const std::vector<try_comparison> &c)
{
	nlohmann::ordered_json j;
	j["format"] = "copybench-trace try 1";
	j["command"] = r.command;
	j["program"] = r.program;
	j["check"] = r.check;
	j["rounds_asked"] = r.rounds_asked;
	j["budget_seconds"] = r.budget_seconds;
	// The rounds that were run, which may differ from rounds_asked.
	j["rounds"] = r.ran.size();
	j["seconds"] = r.seconds;
	j["level_margin"] = try_level_margin;
	j["confidence"] = paired::confidence;
	j["exit_status"] = r.exit_status ? nlohmann::ordered_json(*r.exit_status) : nlohmann::ordered_json();
	j["signal"] = r.signal ? nlohmann::ordered_json(*r.signal) : nlohmann::ordered_json();
	nlohmann::ordered_json arms = nlohmann::ordered_json::array();
	for (size_t a = 0; a < r.arms.size(); a++) {
		nlohmann::ordered_json arm;
		arm["name"] = r.arms[a].name;
		arm["way"] = r.arms[a].way;
		arm["glibc_tunables"] = r.arms[a].tunables.empty() ? nlohmann::ordered_json()
								   : nlohmann::ordered_json(r.arms[a].tunables);
		std::vector<double> wall, cpu;
		nlohmann::ordered_json runs = nlohmann::ordered_json::array();
		for (const std::vector<try_timing> &round : r.ran) {
			const try_timing &t = round[a];
			wall.push_back(t.wall_seconds);
			cpu.push_back(cpu_of(t));
			nlohmann::ordered_json run;
			run["wall_seconds"] = t.wall_seconds;
			run["user_seconds"] = t.user_seconds;
			run["system_seconds"] = t.system_seconds;
			run["copy_calls"] = t.copies.calls;
			run["samples"] = t.copies.samples;
			run["copy_samples"] = t.copies.copy_samples;
			run["copy_share"] = optional_json(t.copies.share);
			run["copy_share_low"] = optional_json(t.copies.share_low);
			run["copy_share_high"] = optional_json(t.copies.share_high);
			run["copy_seconds"] = optional_json(t.copies.seconds);
			run["copies_unmeasured"] = text_json(t.copies.unmeasured);
			runs.push_back(run);
		}
		arm_copies copies = copies_of_arm(r, a);
		arm["median_wall_seconds"] = median(wall);
		arm["median_cpu_seconds"] = median(cpu);
		arm["copy_seconds"] = optional_json(copies.seconds);
		arm["copy_share"] = optional_json(copies.share);
		arm["copy_share_low"] = optional_json(copies.share_low);
		arm["copy_share_high"] = optional_json(copies.share_high);
		arm["copy_calls"] = copies.median_calls;
		arm["copies_unmeasured"] = text_json(copies.unmeasured);
		arm["runs"] = runs;
		arms.push_back(arm);
	}
	j["arms"] = arms;
	nlohmann::ordered_json order = nlohmann::ordered_json::array();
	// Rounds are held as arm indices and written as names, in the order they ran.
	for (const std::vector<size_t> &round : r.order) {
		nlohmann::ordered_json names = nlohmann::ordered_json::array();
		for (size_t a : round)
			names.push_back(r.arms[a].name);
		order.push_back(names);
	}
	j["order"] = order;
	nlohmann::ordered_json against = nlohmann::ordered_json::array();
	// one.arm is an index into r.arms, so c must have been made from this same r.
	for (const try_comparison &one : c) {
		nlohmann::ordered_json k;
		k["arm"] = r.arms[one.arm].name;
		k["against"] = r.arms[0].name;
		k["wall"] = estimate_json(one.wall, one.wall_verdict);
		k["cpu"] = one.cpu_measured ? estimate_json(one.cpu, one.cpu_verdict) : nlohmann::ordered_json();
		k["copy"] = one.copy_measured ? estimate_json(one.copy, one.copy_verdict) : nlohmann::ordered_json();
		against.push_back(k);
	}
	j["comparisons"] = against;
	return j.dump(1, '\t') + "\n";
}

std::string try_summary(const try_result &r, const std::vector<try_comparison> &c)
{
	// The signal is looked at first, so it wins if both are set.
	std::string status = r.signal        ? "was ended by signal " + std::to_string(*r.signal)
			     : r.exit_status ? "exited " + std::to_string(*r.exit_status)
					     : "did not run";
	std::string out = "copybench-trace --try: " + std::to_string(r.ran.size()) + " rounds of " +
			  std::to_string(r.arms.size()) + " arms in " + short_number(r.seconds) + " s; the program " +
			  status + " under every arm\n";
	std::vector<double> wall, cpu;
	for (const std::vector<try_timing> &round : r.ran) {
		wall.push_back(round[0].wall_seconds);
		cpu.push_back(cpu_of(round[0]));
	}
	out += r.arms[0].name + ": median wall " + short_number(median(wall)) + " s, CPU " + short_number(median(cpu)) +
	       " s\n";
	for (size_t a = 0; a < r.arms.size(); a++) {
		arm_copies k = copies_of_arm(r, a);
		out += r.arms[a].name + ": " + std::to_string(k.median_calls) + " calls, copies ";
		// Without a reason from any round, the arm was sampled but got no samples, hence the
		// fallback text below.
		if (k.seconds)
			out += short_number(*k.seconds) + " s of CPU, " + percent(*k.share) + " (" +
			       percent(*k.share_low) + " to " + percent(*k.share_high) + ")\n";
		else
			out += "not measured: " + k.unmeasured.value_or("no sample was taken") + "\n";
	}
	for (const try_comparison &one : c) {
		out += r.arms[one.arm].name + " / " + r.arms[0].name + ": wall " +
		       estimate_text(one.wall, one.wall_verdict) + "; CPU " +
		       (one.cpu_measured ? estimate_text(one.cpu, one.cpu_verdict) : "not measured (a run read 0 s)") +
		       "; copies " +
		       (one.copy_measured ? estimate_text(one.copy, one.copy_verdict)
					  : "not measured (a run's copies were not sampled, or took no sample)") +
		       "\n";
	}
	// The legend explains ratios, so it is left out when there was nothing to compare.
	if (!c.empty())
		out += "(each ratio an arm's over libc's, paired by round: the Hodges-Lehmann estimate and its 99% "
		       "interval; each share with its 95% Wilson interval)\n";
	if (r.check)
		out += "(a checked run: every copy was compared with the C library's, so these times are the checks' "
		       "too)\n";
	return out;
}
