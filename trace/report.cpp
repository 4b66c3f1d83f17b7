/*
 * Turns the counts summed from the processes' records, with the run's own times, into the trace
 * layout. trace_of is the way in: it copies the run's facts, describes each process through
 * sampling_off and sampler_of, then hands each function's totals, and last their sum, to calls_of.
 * Where samples were taken, calls_of estimates the copies' share and seconds of CPU time from
 * them, with bounds from wilson_interval.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <tuple>

static_assert(TRACE_EXACT_SIZES == trace_layout::exact_sizes_below);
static_assert(TRACE_ALIGNMENT == trace_layout::alignment_modulus);

namespace {

const char *const function_names[TRACE_FUNCTIONS] = TRACE_FUNCTION_NAMES;

trace_layout::calls calls_of(const function_totals &t, bool moves, const trace_run &run, uint64_t samples)
{
	trace_layout::calls c;
	c.calls = t.calls;
	c.bytes = t.bytes;
	for (const auto &[size, calls] : t.sizes)
		c.sizes.push_back({size, calls});
	for (const auto &[edge, calls] : t.size_buckets)
		c.size_buckets.push_back({edge, calls});
	for (const auto &[where, calls] : t.alignments)
		c.alignments.push_back({where.first, where.second, calls});
	// Overlap is filled only for the two memmove functions; the sum over all functions goes
	// without it too.
	if (moves)
		c.overlap = trace_layout::overlap_counts{
			t.overlap[TRACE_DISJOINT_FORWARD], t.overlap[TRACE_DISJOINT_BACKWARD],
			t.overlap[TRACE_OVERLAPPING_FORWARD], t.overlap[TRACE_OVERLAPPING_BACKWARD],
			t.overlap[TRACE_SAME_ADDRESS]};
	c.samples = t.samples;
	// With no samples the share, its bounds and the seconds are not set, which also keeps
	// wilson_interval from dividing by 0. For 50 samples of 1000 and 20 s of CPU time, the share
	// is 0.05 and the seconds 1.0.
	if (samples > 0) {
		c.estimated_share = static_cast<double>(t.samples) / static_cast<double>(samples);
		std::tie(c.share_low, c.share_high) = wilson_interval(t.samples, samples);
		c.estimated_seconds = *c.estimated_share * run.cpu_seconds;
	}
	return c;
}

} // namespace

// The 95% Wilson score interval of a binomial share, in copies of all
// samples: unlike the normal approximation it stays within 0 to 1 and does
// not shrink to nothing when no sample, or every one, fell in copies.
std::pair<double, double> wilson_interval(uint64_t in, uint64_t all)
{
	const double z = 1.959963984540054;
	// all must be above 0, and in no greater than all. With in 0 and all 100, centre and half both
	// come to about 0.0185, so the interval runs from 0 to about 0.037.
	double n = static_cast<double>(all), p = static_cast<double>(in) / n;
	double centre = (p + z * z / (2 * n)) / (1 + z * z / n);
	double half = z / (1 + z * z / n) * std::sqrt(p * (1 - p) / n + z * z / (4 * n * n));
	// It holds p itself, which rounding can leave just outside at 0 or 1.
	return {std::max(0.0, std::min(p, centre - half)), std::min(1.0, std::max(p, centre + half))};
}

std::optional<std::string> sampling_off(uint64_t sampling, uint64_t sampler)
{
	switch (sampling) {
	case TRACE_SAMPLING_ON:
		return std::nullopt;
	case TRACE_SAMPLING_TAKEN:
		return sampler == TRACE_SAMPLER_CPU_TIMER ? "the program set its own SIGPROF disposition"
							  : "the program set its own SIGTRAP disposition";
	case TRACE_SAMPLING_INHERITED:
		return "no cpu-clock event could be made, and SIGPROF was not at its default when it started";
	default:
		return "neither a cpu-clock event nor a profiling timer could be made";
	}
}

std::optional<trace_layout::sampler> sampler_of(uint64_t sampler)
{
	switch (sampler) {
	case TRACE_SAMPLER_CPU_CLOCK:
		return trace_layout::sampler::cpu_clock;
	case TRACE_SAMPLER_USER_CPU_CLOCK:
		return trace_layout::sampler::user_cpu_clock;
	case TRACE_SAMPLER_CPU_TIMER:
		return trace_layout::sampler::cpu_timer;
	default:
		return std::nullopt;
	}
}

trace_layout::trace trace_of(const trace_run &run, const trace_totals &totals)
{
	trace_layout::trace t;
	t.command = run.command;
	t.program = run.program;
	t.exit_status = run.exit_status;
	t.signal = run.signal;
	t.wall_seconds = run.wall_seconds;
	t.cpu_seconds = run.cpu_seconds;
	t.sample_period_seconds = run.sample_period_seconds;
	t.samples = totals.samples;
	size_t unsampled = 0;
	for (const process_summary &p : totals.processes) {
		std::optional<std::string> off = sampling_off(p.sampling, p.sampler);
		std::optional<trace_layout::sampler> sampler = sampler_of(p.sampler);
		t.processes.push_back(
			{p.pid, p.parent_pid, p.executable, p.threads, p.exited, off, p.samples, sampler});
		// One entry for each sampler, however many processes used it; the sort further down makes
		// their order independent of the processes'.
		if (sampler && std::find(t.samplers.begin(), t.samplers.end(), *sampler) == t.samplers.end())
			t.samplers.push_back(*sampler);
		// Only the first unsampled process gives its reason, while the count goes on for the
		// prefix added after the loop: with 2 of 3 unsampled, the text begins "2 of 3 processes
		// not sampled".
		if (off && unsampled++ == 0)
			t.sampling_off = *off;
	}
	if (unsampled > 0)
		t.sampling_off = std::to_string(unsampled) + " of " + std::to_string(totals.processes.size()) +
				 (totals.processes.size() == 1 ? " process" : " processes") +
				 " not sampled: " + *t.sampling_off;
	function_totals all;
	for (int f = 0; f < TRACE_FUNCTIONS; f++) {
		const function_totals &c = totals.functions[f];
		bool moves = f == TRACE_MEMMOVE || f == TRACE_MEMMOVE_CHK;
		t.functions.emplace_back(function_names[f], calls_of(c, moves, run, totals.samples));
		all.calls += c.calls;
		all.bytes += c.bytes;
		// Equal keys add up across functions: 10 calls of size 8 in one and 5 in another make 15.
		for (const auto &[k, v] : c.sizes)
			all.sizes[k] += v;
		for (const auto &[k, v] : c.size_buckets)
			all.size_buckets[k] += v;
		for (const auto &[k, v] : c.alignments)
			all.alignments[k] += v;
		all.samples += c.samples;
	}
	std::sort(t.samplers.begin(), t.samplers.end());
	t.all = calls_of(all, false, run, totals.samples);
	return t;
}
