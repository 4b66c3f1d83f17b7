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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "functs.h"

namespace {

void *libc_memcpy(void *dest, void *src, long long count)
{
	return memcpy(dest, src, (size_t)count);
}

#ifdef COPYBENCH_SWEEP_BROKEN_WAY
// Drops the last byte: the copy check must report it as an error.
void *broken_copy(void *dest, void *src, long long count)
{
	return _memcpy(dest, src, count > 0 ? count - 1 : 0);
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
// modulo 4 KiB: nowhere near the first 32 bytes, where string moves and
// memcpy fall into 4 KiB aliasing stalls (16 to 20 times slower, measured
// on an AMD EPYC), which would otherwise be what the sweep measures.
struct mapping {
	unsigned char *base = nullptr;
	size_t length = 0;
	unsigned char *src = nullptr, *dest = nullptr;

	mapping(size_t size, size_t src_offset, size_t dest_offset)
	{
		size_t span = round_to_pages(size + src_offset + 2 * guard);
		length = 2 * span + 2 * page;
		void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED)
			return;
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

// Copies a pattern once with the way and returns what is wrong with the
// result, or an empty string.
template <auto Copy>
std::string check_copy(size_t size, size_t src_offset, size_t dest_offset)
{
	mapping m(size, src_offset, dest_offset);
	if (!m)
		return std::string("cannot map memory for the check: ") + strerror(errno);
	uint32_t x = 2463534242u;
	for (size_t i = 0; i < size; i++) {
		x ^= x << 13, x ^= x >> 17, x ^= x << 5;
		m.src[i] = (unsigned char)(x | 1);
	}
	memset(m.dest - guard, guard_byte, size + 2 * guard);
	Copy(m.dest, m.src, (long long)size);
	for (size_t i = 0; i < guard; i++)
		if (m.dest[-1 - (ptrdiff_t)i] != guard_byte || m.dest[size + i] != guard_byte)
			return "copy wrote outside the destination";
	for (size_t i = 0; i < size; i++)
		if (m.dest[i] != m.src[i])
			return "copy is wrong at byte " + std::to_string(i) + " of " + std::to_string(size);
	return "";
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

// What check_copy found for one benchmark, kept across its repetitions so
// that the check runs once, before the first of them.
using verdict = std::optional<std::string>;

int wrong_copies; // benchmarks whose check failed, for the exit status

template <auto Copy>
bool copy_is_right(benchmark::State &state, verdict &v, size_t size, size_t src_offset, size_t dest_offset)
{
	if (!v) {
		v = check_copy<Copy>(size, src_offset, dest_offset);
		wrong_copies += !v->empty();
	}
	if (!v->empty())
		state.SkipWithError(v->c_str());
	return v->empty();
}

// Warm: both buffers mapped and touched before timing, so that each timed
// copy costs only the copy.
template <auto Copy>
void warm_copy(benchmark::State &state, verdict &v, size_t size, size_t src_offset, size_t dest_offset)
{
	if (!copy_is_right<Copy>(state, v, size, src_offset, dest_offset))
		return;
	mapping m(size, src_offset, dest_offset);
	if (!m) {
		state.SkipWithError("cannot map memory");
		return;
	}
	memset(m.src, 0x5A, size);
	memset(m.dest, 0, size);

	bool counting = cycles->fd >= 0;
	if (counting)
		cycles->start();
	for (auto _ : state) {
		benchmark::DoNotOptimize(Copy(m.dest, m.src, (long long)size));
		benchmark::ClobberMemory();
	}
	double n = counting ? cycles->stop() : -1;

	double bytes = (double)state.iterations() * (double)size;
	state.SetBytesProcessed((int64_t)bytes);
	if (n >= 0)
		state.counters["cycles_per_byte"] = n / bytes;
}

// Cold: the first copy into memory never touched, as copybench's first
// copy is.  Fresh memory is mapped for every iteration, outside the timed
// window; only the copy, and the page faults it takes, are timed.
template <auto Copy>
void cold_copy(benchmark::State &state, verdict &v, size_t size)
{
	if (!copy_is_right<Copy>(state, v, size, 0, 0))
		return;
	for (auto _ : state) {
		mapping m(size, 0, 0);
		if (!m) {
			state.SkipWithError("cannot map memory");
			return;
		}
		auto t0 = std::chrono::steady_clock::now();
		benchmark::DoNotOptimize(Copy(m.dest, m.src, (long long)size));
		benchmark::ClobberMemory();
		auto t1 = std::chrono::steady_clock::now();
		state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
}

struct way {
	const char *name;
	void (*warm)(benchmark::State &, verdict &, size_t, size_t, size_t);
	void (*cold)(benchmark::State &, verdict &, size_t);
};

#define WAY(name, fn) {name, warm_copy<fn>, cold_copy<fn>}
const way ways[] = {
	WAY("rep_movsb", _memcpy),
	WAY("rep_movsd", _memcpy_l),
	WAY("movq_loop", _memcpy_q),
	WAY("memcpy", libc_memcpy),
#ifdef COPYBENCH_SWEEP_BROKEN_WAY
	WAY("broken_copy", broken_copy),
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

void register_benchmarks()
{
	for (const way &w : ways) {
		for (const placement &p : placements)
			for (size_t size : warm_sizes()) {
				std::string name = std::string("warm/") + w.name + "/" + p.name + "/" + std::to_string(size);
				auto v = std::make_shared<verdict>();
				benchmark::RegisterBenchmark(name.c_str(), [=, &w](benchmark::State &state) {
					w.warm(state, *v, size, p.src_offset, p.dest_offset);
				});
			}
		for (size_t size : cold_sizes) {
			std::string name = std::string("cold/") + w.name + "/aligned/" + std::to_string(size);
			auto v = std::make_shared<verdict>();
			benchmark::RegisterBenchmark(name.c_str(), [=, &w](benchmark::State &state) {
				w.cold(state, *v, size);
			})->UseManualTime();
		}
	}
}

} // namespace

int main(int argc, char **argv)
{
	// Defaults that keep a full run within two minutes on two cores while
	// still reporting the spread of every figure; any flag given wins.
	std::vector<char *> args(argv, argv + argc);
	auto given = [&](const char *flag) {
		for (int i = 1; i < argc; i++)
			if (strncmp(argv[i], flag, strlen(flag)) == 0)
				return true;
		return false;
	};
	char min_time[] = "--benchmark_min_time=0.02";
	char repetitions[] = "--benchmark_repetitions=5";
	char aggregates[] = "--benchmark_report_aggregates_only=true";
	if (!given("--benchmark_min_time"))
		args.insert(args.begin() + 1, min_time);
	if (!given("--benchmark_repetitions")) {
		args.insert(args.begin() + 1, repetitions);
		if (!given("--benchmark_report_aggregates_only") && !given("--benchmark_display_aggregates_only"))
			args.insert(args.begin() + 1, aggregates);
	}
	int args_count = (int)args.size();
	args.push_back(nullptr);

	benchmark::Initialize(&args_count, args.data());
	if (benchmark::ReportUnrecognizedArguments(args_count, args.data()))
		return 1;

	cycle_counter counter;
	cycles = &counter;
	// Shown as one line of the run's context, in the table and in the JSON.
	if (counter.fd < 0) {
		benchmark::AddCustomContext("cycles_per_byte", "left out: " + counter.why_not);
	} else {
		benchmark::AddCustomContext("cycles_per_byte", "CPU cycles in user space per byte copied (warm copies)");
	}

	register_benchmarks();
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	if (wrong_copies) {
		fprintf(stderr, "copybench-sweep: %d benchmarks found a wrong copy and measured nothing\n",
			wrong_copies);
		return 1;
	}
	return 0;
}
