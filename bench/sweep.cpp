// copybench-sweep: the ways of copying memory that copybench times once
// each, and more, measured soundly: warm copies of 1 byte to 64 MiB, aligned
// and at odd offsets, repeated until the timing settles; and cold copies
// into memory never touched before, the cost copybench's first line
// includes.
//
// A Google Benchmark program: its flags, table, JSON and CSV are the
// library's own, with a few flags of its own on top (see usage below).
// Built with optimisation but without the built-in memcpy and memmove, so
// that those ways are real calls into the C runtime that the compiler can
// neither inline nor drop.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <linux/perf_event.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "machine.h"
#include "ways.h"

namespace {

#ifdef COPYBENCH_SWEEP_BROKEN_WAYS
// Ways that are wrong in one way each, for the tests that a wrong copy is
// reported as an error and never as a number.
void *drops_last_byte(void *dest, void *src, long long count) { return _memcpy(dest, src, count > 0 ? count - 1 : 0); }

void *writes_past_end(void *dest, void *src, long long count)
{
	_memcpy(dest, src, count);
	static_cast<unsigned char *>(dest)[count] ^= 0xFF;
	return static_cast<unsigned char *>(dest) + count;
}

// Right from aligned addresses only: a check made at the wrong offsets
// passes it.
void *wrong_when_unaligned(void *dest, void *src, long long count)
{
	_memcpy(dest, src, count);
	if (((uintptr_t)dest | (uintptr_t)src) & 7)
		static_cast<unsigned char *>(dest)[0] ^= 0xFF;
	return static_cast<unsigned char *>(dest) + count;
}

// Right on its first call, which is the check of the one benchmark a test
// runs it in; the copies timed after that move half the bytes.
void *half_after_first_call(void *dest, void *src, long long count)
{
	static bool called;
	_memcpy(dest, src, called ? count / 2 : count);
	called = true;
	return static_cast<unsigned char *>(dest) + count;
}
#endif

// ---------------------------------------------------------------------------
// Memory.

constexpr size_t page = 4096;
constexpr size_t guard = 64;
constexpr unsigned char guard_byte = 0xA5;

size_t round_to_pages(size_t n) { return (n + page - 1) / page * page; }

// Source and destination in one fresh anonymous mapping.  The source starts
// on a page boundary and the destination half a page past one, so that at
// every offset used here the destination lies about 2 KiB past the source
// modulo 4 KiB, far from the few dozen bytes in which 4 KiB aliasing stalls
// string moves (see the README), which would otherwise be what is measured.
struct mapping {
	unsigned char *base = nullptr;
	size_t length = 0;
	unsigned char *src = nullptr, *dest = nullptr;
	std::string error; // why there is no mapping

	mapping(size_t size, size_t src_offset, size_t dest_offset)
	{
		size_t span = round_to_pages(size + src_offset + 2 * guard);
		length = 2 * span + 2 * page;
		void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED) {
			error = "cannot map " + std::to_string(length) + " bytes: " + strerror(errno);
			return;
		}
		base = static_cast<unsigned char *>(p);
		src = base + src_offset;
		dest = base + span + page + page / 2 + dest_offset;
	}
	~mapping()
	{
		if (base)
			munmap(base, length);
	}
	mapping(const mapping &) = delete;
	mapping &operator=(const mapping &) = delete;
	explicit operator bool() const { return base != nullptr; }
};

// Bytes that differ from their neighbours and from the guard, none of them
// zero, so that a copy of the wrong length, from the wrong place or not made
// at all cannot match by accident: each is even, with bit 1 set, so never
// zero nor the odd guard byte.  Eight at a time, since every warm
// repetition fills its source afresh.
void fill_pattern(unsigned char *p, size_t n)
{
	uint64_t x = 0x9E3779B97F4A7C15u;
	for (size_t i = 0; i < n; i += 8) {
		x ^= x << 13, x ^= x >> 7, x ^= x << 17;
		uint64_t bytes = (x & 0xFEFEFEFEFEFEFEFEu) | 0x0202020202020202u;
		if (n - i >= 8)
			__builtin_memcpy(p + i, &bytes, 8); // a store, not a call
		else
			for (size_t j = i; j < n; j++, bytes >>= 8)
				p[j] = (unsigned char)bytes;
	}
}

// What is wrong with dest as a copy of src, or an empty string.
std::string compare_copy(const unsigned char *dest, const unsigned char *src, size_t size)
{
	if (memcmp(dest, src, size) == 0)
		return "";
	size_t i = 0;
	while (dest[i] == src[i])
		i++;
	return "copy is wrong at byte " + std::to_string(i) + " of " + std::to_string(size);
}

// Whether a benchmark may be timed: its way copies right, and the memory
// it needs could be had.  Kept across repetitions, so that the check runs
// once, before the first of them.
struct verdict {
	enum { wrong_copy = 1, could_not_run } failure = {};
	std::string why;
};

// Copies the pattern once with the way, at the offsets the benchmark times
// it at, with guard bytes on both sides of the destination.
template <auto Copy>
verdict check_copy(size_t size, size_t src_offset, size_t dest_offset)
{
	mapping m(size, src_offset, dest_offset);
	if (!m)
		return {verdict::could_not_run, m.error};
	fill_pattern(m.src, size);
	memset(m.dest - guard, guard_byte, size + 2 * guard);
	Copy(m.dest, m.src, (long long)size);
	for (size_t i = 0; i < guard; i++)
		if (m.dest[-1 - (ptrdiff_t)i] != guard_byte || m.dest[size + i] != guard_byte)
			return {verdict::wrong_copy, "copy wrote outside the destination"};
	std::string wrong = compare_copy(m.dest, m.src, size);
	return {wrong.empty() ? verdict{} : verdict{verdict::wrong_copy, wrong}};
}

// Page faults this thread has taken so far.  A copy into memory never
// touched takes one per page it reads or writes; a warm one takes none.
double page_faults()
{
	rusage u{};
	getrusage(RUSAGE_THREAD, &u);
	return (double)u.ru_minflt + (double)u.ru_majflt;
}

// ---------------------------------------------------------------------------
// CPU cycles of this thread in user space, where the kernel lets us count
// them.

struct cycle_counter {
	int fd = -1;
	std::string why_not;

	cycle_counter()
	{
		perf_event_attr attr{};
		attr.size = sizeof attr;
		attr.type = PERF_TYPE_HARDWARE;
		attr.config = PERF_COUNT_HW_CPU_CYCLES;
		attr.disabled = 1;
		attr.exclude_kernel = 1;
		attr.exclude_hv = 1;
		attr.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
		fd = (int)syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0);
		if (fd < 0)
			why_not = std::string("perf_event_open for CPU cycles: ") + strerror(errno) +
				  (errno == EACCES || errno == EPERM ? " (see /proc/sys/kernel/perf_event_paranoid)"
				   : errno == ENOENT || errno == EOPNOTSUPP
					   ? " (no cycle counter here, as in many virtual machines)"
					   : "");
	}
	void start()
	{
		ioctl(fd, PERF_EVENT_IOC_RESET, 0);
		ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
	}
	// Cycles since start, or -1 when there is no exact count: it could not
	// be read, or the kernel shared the counter with other events for part
	// of the time, so that the count would be an estimate.
	double stop()
	{
		uint64_t v[3] = {}; // count, time enabled, time running
		ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
		if (read(fd, v, sizeof v) != (ssize_t)sizeof v || v[2] == 0 || v[2] != v[1])
			return -1;
		return (double)v[0];
	}
};

cycle_counter *cycles;

// ---------------------------------------------------------------------------
// The benchmarks.

// Each benchmark's verdict, empty until it first runs, under its name: the
// exit status and the closing lines are read from here.
using verdict_slot = std::optional<verdict>;
std::vector<std::pair<std::string, std::shared_ptr<verdict_slot>>> verdicts;

// Marks the benchmark failed, once for all its repetitions: it reports an
// error and no number.
void fail(benchmark::State &state, verdict_slot &v, verdict why)
{
	if (!v || !v->failure)
		v = std::move(why);
	state.SkipWithError(v->why.c_str());
}

template <auto Copy>
bool copies_right(benchmark::State &state, verdict_slot &v, size_t size, size_t src_offset, size_t dest_offset)
{
	if (!v)
		v = check_copy<Copy>(size, src_offset, dest_offset);
	if (v->failure)
		state.SkipWithError(v->why.c_str());
	return !v->failure;
}

double distance_mod_page(const mapping &m) { return (double)(((uintptr_t)m.dest - (uintptr_t)m.src) % page); }

// Warm: both buffers mapped and touched before timing, so that each timed
// copy costs only the copy.
template <auto Copy>
void warm_copy(benchmark::State &state, verdict_slot &v, size_t size, size_t src_offset, size_t dest_offset)
{
	if (!copies_right<Copy>(state, v, size, src_offset, dest_offset))
		return;
	mapping m(size, src_offset, dest_offset);
	if (!m)
		return fail(state, v, {verdict::could_not_run, m.error});
	fill_pattern(m.src, size);
	memset(m.dest, 0, size);

	bool counting = cycles->fd >= 0;
	if (counting)
		cycles->start();
	double faults = page_faults();
	for (auto _ : state) {
		benchmark::DoNotOptimize(Copy(m.dest, m.src, (long long)size));
		benchmark::ClobberMemory();
	}
	faults = page_faults() - faults;
	double n = counting ? cycles->stop() : -1;

	// The check before timing says nothing of what the timed calls did.
	std::string wrong = compare_copy(m.dest, m.src, size);
	if (!wrong.empty())
		return fail(state, v, {verdict::wrong_copy, "the timed copies left a wrong copy: " + wrong});

	double bytes = (double)state.iterations() * (double)size;
	state.SetBytesProcessed((int64_t)bytes);
	state.counters["page_faults_per_copy"] = benchmark::Counter(faults, benchmark::Counter::kAvgIterations);
	state.counters["dest_minus_src_mod_4096"] = distance_mod_page(m);
	if (n >= 0)
		state.counters["cycles_per_byte"] = n / bytes;
}

// Cold: the first copy into memory never touched, as copybench's first
// copy is.  Fresh memory is mapped for every iteration, outside the timed
// window; only the copy, and the page faults it takes, are timed.
template <auto Copy>
void cold_copy(benchmark::State &state, verdict_slot &v, size_t size)
{
	if (!copies_right<Copy>(state, v, size, 0, 0))
		return;
	double faults = 0, distance = 0;
	for (auto _ : state) {
		mapping m(size, 0, 0);
		if (!m)
			return fail(state, v, {verdict::could_not_run, m.error});
		distance = distance_mod_page(m);
		double f0 = page_faults();
		auto t0 = std::chrono::steady_clock::now();
		benchmark::DoNotOptimize(Copy(m.dest, m.src, (long long)size));
		benchmark::ClobberMemory();
		auto t1 = std::chrono::steady_clock::now();
		faults += page_faults() - f0;
		state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
	state.counters["page_faults_per_copy"] = benchmark::Counter(faults, benchmark::Counter::kAvgIterations);
	state.counters["dest_minus_src_mod_4096"] = distance;
}

// Each way's two benchmark functions, made for its routine at compile
// time, so that the timed loop calls the routine directly.
struct runner {
	void (*warm)(benchmark::State &, verdict_slot &, size_t, size_t, size_t);
	void (*cold)(benchmark::State &, verdict_slot &, size_t);
};

template <const auto &Table, size_t... I>
constexpr std::array<runner, sizeof...(I)> runners(std::index_sequence<I...>)
{
	return {runner{warm_copy<Table[I].copy>, cold_copy<Table[I].copy>}...};
}

template <const auto &Table>
constexpr auto runners_of = runners<Table>(std::make_index_sequence<std::size(Table)>());

#ifdef COPYBENCH_SWEEP_BROKEN_WAYS
inline constexpr way broken_ways[] = {
	{"drops_last_byte", "copies one byte short", "", "#000000", "", drops_last_byte},
	{"writes_past_end", "writes one byte past the end", "", "#000000", "", writes_past_end},
	{"wrong_when_unaligned", "is wrong at odd addresses", "", "#000000", "", wrong_when_unaligned},
	{"half_after_first_call", "copies half after its first call", "", "#000000", "", half_after_first_call},
};
#endif

// Every way of the build with its runner.
std::vector<std::pair<const way *, runner>> all_ways()
{
	std::vector<std::pair<const way *, runner>> all;
	for (size_t i = 0; i < std::size(ways); i++)
		all.emplace_back(&ways[i], runners_of<ways>[i]);
#ifdef COPYBENCH_SWEEP_BROKEN_WAYS
	for (size_t i = 0; i < std::size(broken_ways); i++)
		all.emplace_back(&broken_ways[i], runners_of<broken_ways>[i]);
#endif
	return all;
}

struct placement {
	const char *name;
	size_t src_offset, dest_offset;
};

const placement placements[] = {
	{"aligned", 0, 0},
	{"odd", 1, 3},
};

std::vector<size_t> default_warm_sizes()
{
	std::vector<size_t> sizes;
	for (size_t s = 1; s <= (size_t)64 << 20; s *= 2)
		sizes.push_back(s);
	for (size_t odd : {13, 4095, 65535})
		sizes.push_back(odd);
	return sizes;
}

const std::vector<size_t> default_cold_sizes = {16 << 10, 32 << 10, 64 << 10, 128 << 10, 256 << 10};

template <class Run>
benchmark::internal::Benchmark *add(const std::string &name, Run run)
{
	auto v = std::make_shared<verdict_slot>();
	verdicts.emplace_back(name, v);
	return benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &state) { run(state, *v); })
		->ComputeStatistics("min",
				    [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); });
}

void register_benchmarks(const std::vector<std::pair<const way *, runner>> &chosen,
			 const std::vector<size_t> &warm_sizes, const std::vector<size_t> &cold_sizes)
{
	for (const auto &[w, run] : chosen) {
		for (const placement &p : placements)
			for (size_t size : warm_sizes)
				add(std::string("warm/") + w->name + "/" + p.name + "/" + std::to_string(size),
				    [=, warm = run.warm](benchmark::State &state, verdict_slot &v) {
					    warm(state, v, size, p.src_offset, p.dest_offset);
				    });
		for (size_t size : cold_sizes)
			add(std::string("cold/") + w->name + "/aligned/" + std::to_string(size),
			    [=, cold = run.cold](benchmark::State &state, verdict_slot &v) {
				    cold(state, v, size);
			    })->UseManualTime();
	}
}

// ---------------------------------------------------------------------------
// The run.

const char *me = "copybench-sweep";

// The value of the last --NAME=VALUE among the arguments, as the library
// reads its flags, or nullptr.
const char *flag_value(int argc, char **argv, const char *name)
{
	const char *value = nullptr;
	size_t n = strlen(name);
	for (int i = 1; i < argc; i++)
		if (strncmp(argv[i], "--", 2) == 0 && strncmp(argv[i] + 2, name, n) == 0 && argv[i][2 + n] == '=')
			value = argv[i] + 3 + n;
	return value;
}

// A benchmark whose repetitions spread by more than this (the coefficient
// of variation of their throughput) is named as noisy: its figure says as
// much about the machine's other load as about the copy.
constexpr double noisy_cv = 0.05;

struct noise {
	int judged = 0;                                    // benchmarks with a spread to judge
	std::vector<std::pair<double, std::string>> noisy; // cv and name
	static constexpr size_t named = 10;                // the noisiest, by name

	void note(const std::vector<benchmark::BenchmarkReporter::Run> &runs)
	{
		for (const auto &r : runs) {
			auto rate = r.counters.find("bytes_per_second");
			if (r.error_occurred || r.aggregate_name != "cv" || rate == r.counters.end())
				continue;
			judged++;
			if (rate->second.value > noisy_cv)
				noisy.emplace_back(rate->second.value, r.run_name.str());
		}
	}
	std::string said() const
	{
		if (!judged)
			return "not judged: no benchmark ran more than one repetition";
		std::string s = std::to_string(noisy.size()) + " of " + std::to_string(judged) +
				" benchmarks spread by more than " + std::to_string((int)(100 * noisy_cv)) +
				"% over their repetitions";
		std::vector<std::pair<double, std::string>> worst = noisy;
		std::sort(worst.begin(), worst.end(), std::greater<>());
		for (size_t i = 0; i < worst.size() && i < named; i++) {
			char cv[32];
			snprintf(cv, sizeof cv, " (cv %.1f%%)", 100 * worst[i].first);
			s += (i ? ", " : (worst.size() > named ? "; the noisiest: " : ": ")) + worst[i].second + cv;
		}
		return s;
	}
} spread;

// The reporter the library would use for the console, with the spread of
// every benchmark noted on the way.
struct noting_display : benchmark::BenchmarkReporter {
	benchmark::BenchmarkReporter *shown = benchmark::CreateDefaultDisplayReporter();

	bool ReportContext(const Context &c) override { return shown->ReportContext(c); }
	void ReportRuns(const std::vector<Run> &runs) override
	{
		spread.note(runs);
		shown->ReportRuns(runs);
	}
	void Finalize() override { shown->Finalize(); }
};

std::string json_string(const std::string &s)
{
	std::string out = "\"";
	for (unsigned char c : s) {
		if (c == '"' || c == '\\')
			out += '\\';
		if (c < 0x20) {
			char esc[8];
			snprintf(esc, sizeof esc, "\\u%04x", c);
			out += esc;
		} else {
			out += (char)c;
		}
	}
	return out + "\"";
}

// The --benchmark_out file, written by the library's own reporter for its
// format.  It is held back until the run is over, so that the JSON context
// can say which benchmarks were noisy, and its writing is checked: the
// library does not look.
std::string out_file_error;

template <class Reporter>
struct checked_file : Reporter {
	std::ostream *file = nullptr;
	std::ostringstream held;

	bool ReportContext(const benchmark::BenchmarkReporter::Context &c) override
	{
		file = &this->GetOutputStream();
		this->SetOutputStream(&held);
		return Reporter::ReportContext(c);
	}
	void Finalize() override
	{
		Reporter::Finalize();
		std::string text = held.str();
		size_t end_of_context = text.find("\n  },\n  \"benchmarks\": [");
		if (std::is_same_v<Reporter, benchmark::JSONReporter> && end_of_context != std::string::npos)
			text.insert(end_of_context, ",\n    \"noisy_benchmarks\": " + json_string(spread.said()));
		errno = 0;
		if (!file->write(text.data(), (std::streamsize)text.size()).flush())
			out_file_error = errno ? strerror(errno) : "write error";
	}
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::unique_ptr<benchmark::BenchmarkReporter> file_reporter(const std::string &format)
{
	if (format == "csv")
		return std::make_unique<checked_file<benchmark::CSVReporter>>();
	if (format == "console")
		return std::make_unique<checked_file<benchmark::ConsoleReporter>>();
	return std::make_unique<checked_file<benchmark::JSONReporter>>();
}
#pragma GCC diagnostic pop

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

// Lines on standard error for every benchmark that measured nothing;
// whether there was any.
bool report_failures()
{
	static const char *what[] = {nullptr, "found a wrong copy", "could not run"};
	bool any = false;
	for (int kind : {verdict::wrong_copy, verdict::could_not_run}) {
		int count = 0;
		const std::pair<std::string, std::shared_ptr<verdict_slot>> *first = nullptr;
		for (const auto &entry : verdicts)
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

// The flags that are the program's own, taken out of the arguments before
// the library reads the rest.
struct options {
	std::vector<size_t> sizes;     // empty: the default sweep
	std::vector<std::string> ways; // empty: every way this machine can run
	bool list_ways = false;
};

const char usage[] = "copybench-sweep's own flags:\n"
		     "  --sizes=LIST   copy these sizes only, warm and cold: byte counts with an\n"
		     "                 optional K, M or G (powers of 1024), separated by commas\n"
		     "  --ways=LIST    measure these ways only, by name, separated by commas\n"
		     "  --list-ways    list every way, what it is and whether it can run here\n"
		     "The rest are Google Benchmark's:\n";

constexpr size_t largest_size = (size_t)1 << 30;

// One item of --sizes, or 0 if it is not a size from 1 byte to 1G.
size_t parse_size(const std::string &item)
{
	size_t digits = 0;
	while (digits < item.size() && isdigit((unsigned char)item[digits]))
		digits++;
	std::string unit = item.substr(digits);
	int shift = unit.empty()                 ? 0
		    : unit == "K" || unit == "k" ? 10
		    : unit == "M" || unit == "m" ? 20
		    : unit == "G" || unit == "g" ? 30
						 : -1;
	if (digits == 0 || digits > 10 || shift < 0)
		return 0;
	unsigned long long n = std::stoull(item.substr(0, digits));
	return n == 0 || n > (largest_size >> shift) ? 0 : (size_t)n << shift;
}

std::vector<std::string> split(const std::string &list)
{
	std::vector<std::string> items;
	std::string item;
	std::istringstream in(list);
	while (std::getline(in, item, ','))
		items.push_back(item);
	if (list.empty() || list.back() == ',')
		items.push_back("");
	return items;
}

// Takes the program's own flags out of args; on a bad one, says why in one
// line and returns false.
bool take_options(std::vector<char *> &args, options &o)
{
	for (auto a = args.begin() + 1; a != args.end();) {
		std::string arg = *a;
		if (arg.rfind("--sizes=", 0) == 0) {
			o.sizes.clear();
			for (const std::string &item : split(arg.substr(8))) {
				size_t n = parse_size(item);
				if (!n) {
					fprintf(stderr,
						"%s: --sizes wants byte counts from 1 to 1G (such as 48K,1M,3000), not "
						"'%s'\n",
						me, item.c_str());
					return false;
				}
				if (std::find(o.sizes.begin(), o.sizes.end(), n) == o.sizes.end())
					o.sizes.push_back(n);
			}
		} else if (arg.rfind("--ways=", 0) == 0) {
			o.ways.clear();
			for (const std::string &item : split(arg.substr(7))) {
				const auto all = all_ways();
				auto w = std::find_if(all.begin(), all.end(),
						      [&](auto &e) { return item == e.first->name; });
				if (w == all.end()) {
					fprintf(stderr, "%s: --ways: no way is named '%s' (--list-ways lists them)\n",
						me, item.c_str());
					return false;
				}
				if (*w->first->needs && !machine::has(w->first->needs)) {
					fprintf(stderr, "%s: --ways: %s cannot run here: it needs %s\n", me,
						item.c_str(), w->first->needs);
					return false;
				}
				if (std::find(o.ways.begin(), o.ways.end(), item) == o.ways.end())
					o.ways.push_back(item);
			}
		} else if (arg == "--list-ways") {
			o.list_ways = true;
		} else {
			if (arg == "--help")
				fputs(usage, stdout);
			++a;
			continue;
		}
		a = args.erase(a);
	}
	return true;
}

int list_ways()
{
	std::vector<std::pair<const way *, std::string>> rows;
	int name_width = 0, can_width = 0;
	for (const auto &[w, run] : all_ways()) {
		rows.emplace_back(w, !*w->needs || machine::has(w->needs) ? "runs here"
									  : std::string("needs ") + w->needs);
		name_width = std::max(name_width, (int)strlen(w->name));
		can_width = std::max(can_width, (int)rows.back().second.size());
	}
	for (const auto &[w, can] : rows)
		printf("%-*s  %-*s  %s\n", name_width, w->name, can_width, can.c_str(), w->description);
	if (fflush(stdout) != 0 || ferror(stdout)) {
		fprintf(stderr, "%s: cannot write standard output: %s\n", me, strerror(errno));
		return 1;
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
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
	std::vector<char *> given = args; // the library's flags as given
	argc = (int)given.size();
	argv = given.data();

	// The library takes a repetition count below 1 as given (none runs
	// nothing and succeeds, a negative one aborts) and an unknown format
	// by printing its usage and succeeding.
	if (const char *r = flag_value(argc, argv, "benchmark_repetitions")) {
		char *end;
		errno = 0;
		long n = strtol(r, &end, 10);
		if (*r == '\0' || *end != '\0' || errno || n < 1 || n > 1000000) {
			fprintf(stderr,
				"%s: --benchmark_repetitions wants a whole number from 1 to 1000000, not '%s'\n", me,
				r);
			return 2;
		}
	}
	for (const char *flag : {"benchmark_format", "benchmark_out_format"}) {
		const char *f = flag_value(argc, argv, flag);
		if (f && strcmp(f, "console") != 0 && strcmp(f, "json") != 0 && strcmp(f, "csv") != 0) {
			fprintf(stderr, "%s: --%s wants console, json or csv, not '%s'\n", me, flag, f);
			return 2;
		}
	}
	const char *out = flag_value(argc, argv, "benchmark_out");
	const char *out_format = flag_value(argc, argv, "benchmark_out_format");

	// Defaults that keep a full run within two minutes on two cores while
	// still reporting the spread of every figure: repetitions interleaved
	// across all benchmarks, so that a change in the machine's state falls
	// on every way alike; every repetition in the output file, for the
	// library's comparison tools; only the aggregates on the console.  Any
	// flag given wins.
	std::vector<const char *> defaults = {
		"--benchmark_min_time=0.01",
		"--benchmark_repetitions=5",
		"--benchmark_enable_random_interleaving=true",
		"--benchmark_display_aggregates_only=true",
	};
	for (const char *d : defaults) {
		std::string name(d + 2, strchr(d, '=') - d - 2);
		bool aggregates = name == "benchmark_display_aggregates_only";
		if (!flag_value(argc, argv, name.c_str()) &&
		    !(aggregates && flag_value(argc, argv, "benchmark_report_aggregates_only")))
			args.insert(args.begin() + 1, const_cast<char *>(d));
	}
	int args_count = (int)args.size();
	args.push_back(nullptr);

	benchmark::Initialize(&args_count, args.data());
	if (benchmark::ReportUnrecognizedArguments(args_count, args.data()))
		return 2;

	// Shown as lines of the run's context, in the table and in the JSON.
	for (const auto &[key, value] : machine::context())
		benchmark::AddCustomContext(key, value);
	cycle_counter counter;
	cycles = &counter;
	if (counter.fd < 0) {
		benchmark::AddCustomContext("cycles_per_byte", "left out: " + counter.why_not);
	} else {
		benchmark::AddCustomContext("cycles_per_byte",
					    "CPU cycles in user space per byte copied (warm copies)");
	}
	std::vector<std::pair<const way *, runner>> chosen;
	std::string left_out;
	for (const auto &entry : all_ways()) {
		const way *w = entry.first;
		if (*w->needs && !machine::has(w->needs)) {
			left_out += (left_out.empty() ? "" : ", ") + std::string(w->name) + " (needs " + w->needs + ")";
			continue;
		}
		if (o.ways.empty() || std::find(o.ways.begin(), o.ways.end(), w->name) != o.ways.end())
			chosen.push_back(entry);
		benchmark::AddCustomContext(std::string("way/") + w->name,
					    std::string(w->legend) + " | " + w->colour + " | " + w->description);
	}
	benchmark::AddCustomContext("ways_left_out", left_out.empty() ? "none: this machine runs every way" : left_out);
	std::string names;
	for (const auto &entry : chosen)
		names += (names.empty() ? "" : " ") + std::string(entry.first->name);
	benchmark::AddCustomContext("ways", names);

	register_benchmarks(chosen, o.sizes.empty() ? default_warm_sizes() : o.sizes,
			    o.sizes.empty() ? default_cold_sizes : o.sizes);
	noting_display display;
	std::unique_ptr<benchmark::BenchmarkReporter> file;
	if (out && *out)
		file = file_reporter(out_format ? out_format : "json");
	size_t measured = benchmark::RunSpecifiedBenchmarks(&display, file.get());
	benchmark::Shutdown();

	int status = report_failures() ? 1 : 0;
	if (measured == 0) {
		fprintf(stderr, "%s: no benchmark matched, so nothing was measured\n", me);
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
	if (!out_file_error.empty()) {
		fprintf(stderr, "%s: cannot write %s: %s\n", me, out, out_file_error.c_str());
		status = 1;
	}
	return status;
}
