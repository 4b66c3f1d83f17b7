/*
 * Replays a recorded run through the library's reporters, with no timing of its own. write gives
 * each reporter the context, then takes every benchmark's repetitions from runs_of and their
 * statistics from aggregates, and finalizes the reporters last. verdicts_json stands apart from
 * that path: it returns the rules and verdicts as text, to be placed inside the library's JSON
 * object.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>
#include <numeric>

namespace report {

namespace {

using Run = benchmark::BenchmarkReporter::Run;
using benchmark::Counter;

// The library's four statistics of repetitions, as its runner computes
// them: its own functions are internal to it.
double mean(const std::vector<double> &v) { return std::accumulate(v.begin(), v.end(), 0.0) / (double)v.size(); }

// Takes a copy because it sorts. Of 5 values both indexes are 2, the middle one; of 4 they are 1
// and 2, whose values are averaged.
double median(std::vector<double> v)
{
	if (v.size() < 3)
		return mean(v);
	std::sort(v.begin(), v.end());
	return (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
}

// The sample deviation, with n - 1: for 2 and 4 the mean is 3, the mean square 10, and the
// variance 2 / 1 * (10 - 9) = 2.
double stddev(const std::vector<double> &v)
{
	// A single value would divide by n - 1 = 0 below.
	if (v.size() == 1)
		return 0;
	double m = mean(v), squares = std::inner_product(v.begin(), v.end(), v.begin(), 0.0) / (double)v.size();
	double var = (double)v.size() / ((double)v.size() - 1) * (squares - m * m);
	// Rounding can leave the variance of nearly equal values just below 0, and its square root
	// would not be a number.
	return var < 0 ? 0 : std::sqrt(var);
}

// Values that are all 0 give 0 / 0 here, which defined in reporters.cpp later turns into 0.
double cv(const std::vector<double> &v) { return v.size() < 2 ? 0 : stddev(v) / mean(v); }

// The unit also decides, in aggregates, whether the statistic of the times is rescaled.
struct statistic {
	const char *name;
	double (*of)(const std::vector<double> &);
	benchmark::StatisticUnit unit;
};

// median takes its vector by value, which does not fit the function pointer's type, hence the
// lambda around it.
const statistic statistics[] = {
	{"mean", mean, benchmark::kTime},
	{"median", [](const std::vector<double> &v) { return median(v); }, benchmark::kTime},
	{"stddev", stddev, benchmark::kTime},
	{"cv", cv, benchmark::kPercentage},
};

// What all runs of a benchmark share. Each benchmark is a family of its own, so its index within
// the family is 0.
Run named(const results::benchmark &b, int family, size_t threads)
{
	Run r;
	r.run_name.function_name = b.name;
	r.family_index = family;
	r.per_family_instance_index = 0;
	r.threads = (int64_t)threads;
	r.statistics = nullptr;
	return r;
}

// One trial as the library states a repetition: its time over all threads'
// copies, each counter already divided as the library divides it.
Run repetition(const results::run &run, const results::group &g, const results::benchmark &b, size_t i, int family)
{
	const results::trial &t = b.trials[i];
	// own holds one time for each thread, so its size is the number of threads even where
	// g.threads is 0.
	const size_t threads = t.own.size();
	Run r = named(b, family, threads);
	r.repetition_index = (int64_t)i;
	r.repetitions = (int64_t)b.trials.size();
	// Copies are counted for each thread: 100 copies on 4 threads are 400 iterations.
	r.iterations = b.copies * (long long)threads;
	r.real_accumulated_time = t.span;
	// The threads' CPU time added, as the library adds it.
	r.cpu_accumulated_time = std::accumulate(t.cpu.begin(), t.cpu.end(), 0.0);
	// The bytes of one thread; the team's rate below multiplies them by the threads, while the
	// rates of single threads use them as they are.
	double bytes = (double)b.copies * (double)g.size;
	r.counters["bytes_per_second"] = Counter(bytes * (double)threads / t.span, Counter::kIsRate, Counter::kIs1024);
	// Two threads of 100 copies with 150 and 50 faults give 200 / 200 = 1 fault a copy.
	r.counters["page_faults_per_copy"] = Counter(
		std::accumulate(t.faults.begin(), t.faults.end(), 0.0) / (double)r.iterations, Counter::kAvgIterations);
	r.counters["position_in_round"] = Counter(t.position, Counter::kAvgThreads);
	r.counters["visit"] = Counter(t.visit, Counter::kAvgThreads);
	r.counters["stretch"] = Counter(t.stretch, Counter::kAvgThreads);
	r.counters["dest_minus_src_mod_4096"] = Counter(b.distance, Counter::kAvgThreads);
	if (t.cycles >= 0)
		r.counters["cycles_per_byte"] = t.cycles / bytes;
	if (run.huge)
		r.counters["huge_page_share"] = Counter(b.huge, Counter::kAvgThreads);
	// A team's threads, or a flushed copy's one, each timed on their own.
	if (g.threads || g.kind == "flushed") {
		auto [quickest, longest] = std::minmax_element(t.own.begin(), t.own.end());
		r.counters["slowest_thread_bytes_per_second"] = bytes / *longest;
		r.counters["fastest_thread_bytes_per_second"] = bytes / *quickest;
		r.counters["copies_per_thread"] = (double)b.copies;
	}
	return r;
}

// The aggregates of a benchmark's repetitions, as the library's runner makes
// them: times scaled to the repetitions, counters as they are.
std::vector<Run> aggregates(const std::vector<Run> &reps)
{
	std::vector<Run> out;
	// A single repetition has no spread, so it gets no aggregate rows.
	if (reps.size() < 2)
		return out;
	out.reserve(std::size(statistics));
	// Reporters divide a time by the run's iterations, which for an aggregate are the repetitions.
	// With 10 repetitions of 400 iterations and a mean of 2 s, 2 * 10 / 400 = 0.05, and 0.05 / 10
	// is the 0.005 s of one iteration.
	const double rescale = (double)reps.size() / (double)reps[0].iterations;
	std::vector<double> real, cpu;
	real.reserve(reps.size()), cpu.reserve(reps.size());
	for (const Run &r : reps)
		real.push_back(r.real_accumulated_time), cpu.push_back(r.cpu_accumulated_time);
	for (const statistic &s : statistics) {
		// Starting from the first repetition keeps the name, family, threads and counter flags;
		// only what differs in an aggregate is replaced.
		Run a = reps[0];
		a.run_type = Run::RT_Aggregate;
		a.repetition_index = Run::no_repetition_index;
		a.aggregate_name = s.name;
		a.aggregate_unit = s.unit;
		a.iterations = (benchmark::IterationCount)reps.size();
		bool time = s.unit == benchmark::kTime;
		// The coefficient of variation is a ratio of two times, so scaling it would falsify it.
		a.real_accumulated_time = s.of(real) * (time ? rescale : 1);
		a.cpu_accumulated_time = s.of(cpu) * (time ? rescale : 1);
		for (auto &[name, c] : a.counters) {
			std::vector<double> values;
			values.reserve(reps.size());
			for (const Run &r : reps)
				values.push_back(r.counters.at(name).value);
			c.value = s.of(values);
		}
		out.push_back(a);
	}
	return out;
}

// Without an interval both ends are written as null, so that a reader does not take them for
// measured bounds.
nlohmann::ordered_json lead_json(const results::group &g)
{
	auto end = [&](double v) { return g.lead.has_interval ? nlohmann::ordered_json(v) : nullptr; };
	return {{"ratio", g.lead.ratio}, {"low", end(g.lead.low)}, {"high", end(g.lead.high)}};
}

nlohmann::ordered_json group_json(const results::group &g)
{
	auto text = [](const std::string &s) {
		return s.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s);
	};
	nlohmann::ordered_json ways = nlohmann::ordered_json::array();
	for (const results::benchmark &b : g.ways)
		if (b.measured())
			ways.push_back(b.way);
	// Empty texts become null, and lead follows next: a group that was not compared has neither.
	return {{"name", g.name},
		{"kind", g.kind},
		{"placement", g.placement},
		{"size", g.size},
		{"threads", g.threads},
		{"ways", ways},
		{"rounds", g.rounds},
		{"visits", g.visits},
		{"stretches", g.stretches},
		{"looks", g.looks},
		{"verdict", text(g.verdict)},
		{"leader", text(g.leader)},
		{"next", text(g.next)},
		{"lead", g.next.empty() ? nlohmann::ordered_json(nullptr) : lead_json(g)},
		{"open_settings", g.open_settings}};
}

} // namespace

std::vector<Run> runs_of(const results::run &run, const results::group &g, const results::benchmark &b, int family)
{
	std::vector<Run> out;
	if (!b.measured()) {
		// As the library reports a benchmark that skipped with an error:
		// once for each repetition it was asked.
		Run r = named(b, family, (size_t)std::max(1, g.threads));
		r.error_occurred = true;
		r.error_message = b.why;
		r.iterations = 0;
		r.repetitions = run.rounds_asked;
		for (int i = 0; i < run.rounds_asked; i++) {
			// The runs differ in nothing but their index, so one is changed and copied each time.
			r.repetition_index = i;
			out.push_back(r);
		}
		return out;
	}
	out.reserve(b.trials.size());
	for (size_t i = 0; i < b.trials.size(); i++)
		out.push_back(repetition(run, g, b, i, family));
	return out;
}

std::string verdicts_json(const results::run &run)
{
	nlohmann::ordered_json groups = nlohmann::ordered_json::array();
	// A group that measured nothing has no verdict to record.
	for (const results::group &g : run.groups)
		if (g.rounds && !g.leader.empty())
			groups.push_back(group_json(g));
	nlohmann::ordered_json host = nlohmann::ordered_json::array();
	for (const results::host_speed &h : run.host)
		host.push_back({{"stretch", h.stretch}, {"rate", h.rate}});
	nlohmann::ordered_json rules = {{"level_margin", run.judged.level_margin},
					{"interval", run.judged.interval},
					{"looks", run.judged.looks},
					{"stretch_seconds", run.judged.stretch_seconds},
					{"host", host}};
	// Indented as members of the library's top-level object.
	auto member = [](const char *key, const nlohmann::ordered_json &value) {
		// The dump indents by 2 and each line break gets 2 spaces more. Line breaks inside strings
		// are escaped by the dump, so only those of the layout are matched.
		std::string text = value.dump(2);
		std::string out = "  \"" + std::string(key) + "\": ";
		for (char c : text)
			out += c == '\n' ? std::string("\n  ") : std::string(1, c);
		return out;
	};
	// No outer braces and no comma at the end: strict_json puts the text before the closing brace
	// of the library's object.
	return member("run", rules) + ",\n" + member("groups", groups);
}

size_t write(const results::run &run, rows which, benchmark::BenchmarkReporter &display,
	     benchmark::BenchmarkReporter *file, const std::vector<std::pair<std::string, std::string>> &file_lines)
{
	// The name column, as the library sizes it: the longest name, and room
	// for an aggregate's suffix.
	benchmark::BenchmarkReporter::Context context;
	// The column is at least 10 wide; a name of 20 characters with several trials makes it 27,
	// enough for a suffix such as _median.
	context.name_field_width = 10;
	for (const results::group &g : run.groups)
		for (const results::benchmark &b : g.ways)
			context.name_field_width =
				std::max(context.name_field_width, b.name.size() + (b.trials.size() > 1 ? 7 : 0));
	// If either reporter refuses the context, nothing is reported or finalized; the file is not
	// asked once the display has refused.
	if (!display.ReportContext(context) || (file && !file->ReportContext(context)))
		return 0;
	size_t reported = 0;
	int family = 0;
	for (const results::group &g : run.groups)
		for (const results::benchmark &b : g.ways) {
			std::vector<Run> reps = runs_of(run, g, b, family++);
			// The error runs of an unmeasured benchmark can be several too, and must not be
			// averaged.
			std::vector<Run> aggs = b.measured() ? aggregates(reps) : std::vector<Run>{};
			for (auto [reporter, only] : {std::pair{&display, which.display_aggregates_only},
						      std::pair{file, which.file_aggregates_only}}) {
				if (!reporter)
					continue;
				// A benchmark without aggregates shows its repetitions even when only aggregates
				// are asked for, or it would vanish from the output.
				if (!only || aggs.empty())
					reporter->ReportRuns(reps);
				if (!aggs.empty())
					reporter->ReportRuns(aggs);
			}
			// Counts benchmarks that measured nothing as well, since they were reported with their
			// error.
			reported++;
		}
	display.Finalize();
	if (file) {
		// The custom context is shared by the whole library. The held file in reporters.cpp writes
		// its context only in Finalize, so lines added here still reach it.
		for (const auto &[key, value] : file_lines)
			benchmark::AddCustomContext(key, value);
		file->Finalize();
	}
	return reported;
}

} // namespace report
