// copybench-sweep: the four ways of copying memory that copybench times
// once each, measured soundly: warm copies of 1 byte to 64 MiB, aligned and
// at odd offsets, repeated until the timing settles; and cold copies into
// memory never touched before, the cost copybench's first line includes.
//
// A Google Benchmark program: its flags, table, JSON and CSV are the
// library's own.  Built with optimisation but without the built-in memcpy,
// so that the memcpy way is a real call into the C runtime that the
// compiler can neither inline nor drop.

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <linux/perf_event.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "functs.h"

namespace {

void *libc_memcpy(void *dest, void *src, long long count)
{
	return memcpy(dest, src, (size_t)count);
}

#ifdef COPYBENCH_SWEEP_BROKEN_WAYS
// Ways that are wrong in one way each, for the tests that a wrong copy is
// reported as an error and never as a number.
void *drops_last_byte(void *dest, void *src, long long count)
{
	return _memcpy(dest, src, count > 0 ? count - 1 : 0);
}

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
// modulo 4 KiB, far from the first few dozen bytes where string moves and
// memcpy fall into 4 KiB aliasing stalls, which would otherwise be what the
// sweep measures.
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
// at all cannot match by accident.
void fill_pattern(unsigned char *p, size_t n)
{
	uint32_t x = 2463534242u;
	for (size_t i = 0; i < n; i++) {
		x ^= x << 13, x ^= x >> 17, x ^= x << 5;
		unsigned char b = (unsigned char)(x | 1);
		p[i] = b == guard_byte ? (unsigned char)(b + 2) : b;
	}
}

// What is wrong with dest as a copy of src, or an empty string.
std::string compare_copy(const unsigned char *dest, const unsigned char *src, size_t size)
{
	for (size_t i = 0; i < size; i++)
		if (dest[i] != src[i])
			return "copy is wrong at byte " + std::to_string(i) + " of " + std::to_string(size);
	return "";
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
				  (errno == EACCES || errno == EPERM
					   ? " (see /proc/sys/kernel/perf_event_paranoid)"
					   : errno == ENOENT || errno == EOPNOTSUPP ? " (no cycle counter here, as in many virtual machines)" : "");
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

struct way {
	const char *name;
	void (*warm)(benchmark::State &, verdict_slot &, size_t, size_t, size_t);
	void (*cold)(benchmark::State &, verdict_slot &, size_t);
};

#define WAY(name, fn) {name, warm_copy<fn>, cold_copy<fn>}
const way ways[] = {
	WAY("rep_movsb", _memcpy),
	WAY("rep_movsd", _memcpy_l),
	WAY("movq_loop", _memcpy_q),
	WAY("memcpy", libc_memcpy),
#ifdef COPYBENCH_SWEEP_BROKEN_WAYS
	WAY("drops_last_byte", drops_last_byte),
	WAY("writes_past_end", writes_past_end),
	WAY("wrong_when_unaligned", wrong_when_unaligned),
	WAY("half_after_first_call", half_after_first_call),
#endif
};
#undef WAY

struct placement {
	const char *name;
	size_t src_offset, dest_offset;
};

const placement placements[] = {
	{"aligned", 0, 0},
	{"odd", 1, 3},
};

std::vector<size_t> warm_sizes()
{
	std::vector<size_t> sizes;
	for (size_t s = 1; s <= (size_t)64 << 20; s *= 2)
		sizes.push_back(s);
	for (size_t odd : {13, 4095, 65535})
		sizes.push_back(odd);
	return sizes;
}

const size_t cold_sizes[] = {16 << 10, 32 << 10, 64 << 10, 128 << 10, 256 << 10};

template <class Run>
benchmark::internal::Benchmark *add(const std::string &name, Run run)
{
	auto v = std::make_shared<verdict_slot>();
	verdicts.emplace_back(name, v);
	return benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &state) { run(state, *v); });
}

void register_benchmarks()
{
	for (const way &w : ways) {
		for (const placement &p : placements)
			for (size_t size : warm_sizes())
				add(std::string("warm/") + w.name + "/" + p.name + "/" + std::to_string(size),
				    [=, &w](benchmark::State &state, verdict_slot &v) {
					    w.warm(state, v, size, p.src_offset, p.dest_offset);
				    });
		for (size_t size : cold_sizes)
			add(std::string("cold/") + w.name + "/aligned/" + std::to_string(size),
			    [=, &w](benchmark::State &state, verdict_slot &v) { w.cold(state, v, size); })
				->UseManualTime();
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

// The --benchmark_out file, written by the library's own reporter for its
// format, which also notices when the file could not be written in full:
// the library itself does not look.
std::string out_file_error;

template <class Reporter>
struct checked_file : Reporter {
	void Finalize() override
	{
		Reporter::Finalize();
		errno = 0;
		if (!this->GetOutputStream().flush())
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

} // namespace

int main(int argc, char **argv)
{
	if (!standard_descriptors_open()) {
		fprintf(stderr, "%s: standard output is closed\n", me);
		return 1;
	}

	// The library takes a repetition count below 1 as given (none runs
	// nothing and succeeds, a negative one aborts) and an unknown format
	// by printing its usage and succeeding.
	if (const char *r = flag_value(argc, argv, "benchmark_repetitions")) {
		char *end;
		errno = 0;
		long n = strtol(r, &end, 10);
		if (*r == '\0' || *end != '\0' || errno || n < 1 || n > 1000000) {
			fprintf(stderr, "%s: --benchmark_repetitions wants a whole number from 1 to 1000000, not '%s'\n", me, r);
			return 2;
		}
	}
	for (const char *flag : {"benchmark_format", "benchmark_out_format"}) {
		const char *f = flag_value(argc, argv, flag);
		if (f && strcmp(f, "console") && strcmp(f, "json") && strcmp(f, "csv")) {
			fprintf(stderr, "%s: --%s wants console, json or csv, not '%s'\n", me, flag, f);
			return 2;
		}
	}
	const char *out = flag_value(argc, argv, "benchmark_out");
	const char *out_format = flag_value(argc, argv, "benchmark_out_format");

	// Defaults that keep a full run within two minutes on two cores while
	// still reporting the spread of every figure; any flag given wins.
	std::vector<char *> args(argv, argv + argc);
	char min_time[] = "--benchmark_min_time=0.02";
	char repetitions[] = "--benchmark_repetitions=5";
	char aggregates[] = "--benchmark_report_aggregates_only=true";
	if (!flag_value(argc, argv, "benchmark_min_time"))
		args.insert(args.begin() + 1, min_time);
	if (!flag_value(argc, argv, "benchmark_repetitions")) {
		args.insert(args.begin() + 1, repetitions);
		if (!flag_value(argc, argv, "benchmark_report_aggregates_only") &&
		    !flag_value(argc, argv, "benchmark_display_aggregates_only"))
			args.insert(args.begin() + 1, aggregates);
	}
	int args_count = (int)args.size();
	args.push_back(nullptr);

	benchmark::Initialize(&args_count, args.data());
	if (benchmark::ReportUnrecognizedArguments(args_count, args.data()))
		return 2;

	cycle_counter counter;
	cycles = &counter;
	// Shown as one line of the run's context, in the table and in the JSON.
	if (counter.fd < 0) {
		benchmark::AddCustomContext("cycles_per_byte", "left out: " + counter.why_not);
	} else {
		benchmark::AddCustomContext("cycles_per_byte", "CPU cycles in user space per byte copied (warm copies)");
	}

	register_benchmarks();
	std::unique_ptr<benchmark::BenchmarkReporter> file;
	if (out && *out)
		file = file_reporter(out_format ? out_format : "json");
	size_t measured = benchmark::RunSpecifiedBenchmarks(nullptr, file.get());
	benchmark::Shutdown();

	int status = report_failures() ? 1 : 0;
	if (measured == 0) {
		fprintf(stderr, "%s: no benchmark matched, so nothing was measured\n", me);
		status = 1;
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
