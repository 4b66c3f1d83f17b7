#include "benchmarks.h"

#include <algorithm>
#include <cstdint>

void fail(benchmark::State &state, verdict &v, buffers::check_result why)
{
	if (!v || !v->failure)
		v = std::move(why);
	state.SkipWithError(v->why.c_str());
}

bool copies_right(benchmark::State &state, run_state &run, verdict &v, copy_fn copy, size_t size, size_t src_offset,
		  size_t dest_offset)
{
	if (!v) {
		run.warm_buffers.make_room(buffers::mapped_bytes(size));
		v = buffers::check_copy(copy, size, src_offset, dest_offset);
	}
	if (v->failure)
		state.SkipWithError(v->why.c_str());
	return !v->failure;
}

double distance_mod_page(const unsigned char *dest, const unsigned char *src)
{
	return (double)(((uintptr_t)dest - (uintptr_t)src) % page);
}

std::vector<way_runner> all_ways()
{
	std::vector<way_runner> all = runners_of<ways>();
	std::vector<way_runner> extra = extra_ways();
	all.insert(all.end(), extra.begin(), extra.end());
	return all;
}

namespace {

benchmark::internal::Benchmark *add(run_state &run, const std::string &name, benchmark_fn fn, size_t size,
				    const placement &p)
{
	auto v = std::make_shared<verdict>();
	// Under the name the library reports it by, as the threads' are.
	std::string full = name + "/manual_time";
	run.verdicts.emplace_back(full, v);
	return benchmark::RegisterBenchmark(name.c_str(), [&run, v, fn, size, &p, full](benchmark::State &state) {
		if (state.thread_index() == 0)
			run.progress.calling(full, (long long)state.max_iterations);
		fn(state, run, *v, size, p);
	});
}

} // namespace

void register_benchmarks(run_state &run, const std::vector<way_runner> &chosen, const std::vector<size_t> &warm_sizes,
			 const std::vector<size_t> &cold_sizes)
{
	for (const way_runner &r : chosen) {
		for (const placement &p : placements)
			for (size_t size : warm_sizes)
				add(run, std::string("warm/") + r.w->name + "/" + p.name + "/" + std::to_string(size),
				    r.warm, size, p)
					->UseManualTime();
		for (size_t size : cold_sizes)
			add(run, std::string("cold/") + r.w->name + "/aligned/" + std::to_string(size), r.cold, size,
			    placements[0])
				->UseManualTime();
	}
}

std::vector<std::string> benchmark_names(const run_state &run)
{
	std::vector<std::string> names;
	for (const auto &entry : run.verdicts)
		names.push_back(entry.first);
	return names;
}
