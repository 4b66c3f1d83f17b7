#include "report.h"

static_assert(TRACE_EXACT_SIZES == trace_layout::exact_sizes_below);
static_assert(TRACE_ALIGNMENT == trace_layout::alignment_modulus);

namespace {

const char *const function_names[TRACE_FUNCTIONS] = TRACE_FUNCTION_NAMES;

// The copy time a function's sampled calls stand for: their time scaled by
// all its calls over the calls timed.
std::optional<double> estimated_seconds(const function_totals &t, double ticks_per_second)
{
	if (t.calls == 0)
		return 0.0;
	if (t.sampled_calls == 0)
		return std::nullopt;
	return t.sampled_ticks / ticks_per_second * static_cast<double>(t.calls) / static_cast<double>(t.sampled_calls);
}

trace_layout::calls calls_of(const function_totals &t, bool moves, const trace_run &run)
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
	if (moves)
		c.overlap = trace_layout::overlap_counts{
			t.overlap[TRACE_DISJOINT_FORWARD], t.overlap[TRACE_DISJOINT_BACKWARD],
			t.overlap[TRACE_OVERLAPPING_FORWARD], t.overlap[TRACE_OVERLAPPING_BACKWARD],
			t.overlap[TRACE_SAME_ADDRESS]};
	c.sampled_calls = t.sampled_calls;
	c.sampled_seconds = t.sampled_ticks / run.ticks_per_second;
	c.estimated_seconds = estimated_seconds(t, run.ticks_per_second);
	if (c.estimated_seconds && run.wall_seconds > 0)
		c.estimated_share = *c.estimated_seconds / run.wall_seconds;
	return c;
}

} // namespace

trace_layout::trace trace_of(const trace_run &run, const trace_totals &totals)
{
	trace_layout::trace t;
	t.command = run.command;
	t.program = run.program;
	t.exit_status = run.exit_status;
	t.signal = run.signal;
	t.wall_seconds = run.wall_seconds;
	t.sample_every = run.sample_every;
	t.clock = run.clock;
	t.clock_ticks_per_second = run.ticks_per_second;
	for (const process_summary &p : totals.processes)
		t.processes.push_back({p.pid, p.parent_pid, p.executable, p.threads, p.exited});
	function_totals all;
	for (int f = 0; f < TRACE_FUNCTIONS; f++) {
		const function_totals &c = totals.functions[f];
		bool moves = f == TRACE_MEMMOVE || f == TRACE_MEMMOVE_CHK;
		t.functions.emplace_back(function_names[f], calls_of(c, moves, run));
		all.calls += c.calls;
		all.bytes += c.bytes;
		for (const auto &[k, v] : c.sizes)
			all.sizes[k] += v;
		for (const auto &[k, v] : c.size_buckets)
			all.size_buckets[k] += v;
		for (const auto &[k, v] : c.alignments)
			all.alignments[k] += v;
		all.sampled_calls += c.sampled_calls;
		all.sampled_ticks += c.sampled_ticks;
	}
	// All calls, their time estimated from all the timed ones: each
	// thread's sample is drawn from all its calls alike.
	t.all = calls_of(all, false, run);
	return t;
}
