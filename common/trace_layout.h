// The trace that copybench-trace writes and copybench-sweep --mix reads, as
// types, with its one writer and its one reader (docs/trace.md).
#ifndef COPYBENCH_TRACE_LAYOUT_H
#define COPYBENCH_TRACE_LAYOUT_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trace_layout {

// The layout's name and version, its "format"; version 1 counts sizes one
// by one below exact_sizes_below and addresses modulo alignment_modulus.
constexpr const char *format = "copybench-trace 1";
constexpr uint64_t exact_sizes_below = 8192;
constexpr uint64_t alignment_modulus = 64;

// A memmove's calls by how its two ranges lie.
struct overlap_counts {
	uint64_t disjoint_forward = 0;
	uint64_t disjoint_backward = 0;
	uint64_t overlapping_forward = 0;
	uint64_t overlapping_backward = 0;
	uint64_t same_address = 0;
};

// The calls of one function, or of all of them.
struct calls {
	uint64_t calls = 0;
	uint64_t bytes = 0;
	std::vector<std::array<uint64_t, 2>> sizes;        // [size, calls], sizes below exact_sizes_below
	std::vector<std::array<uint64_t, 2>> size_buckets; // [2^k, calls of sizes 2^k to 2^(k+1) - 1]
	std::vector<std::array<uint64_t, 3>> alignments;   // [source, destination modulo alignment_modulus, calls]
	std::optional<overlap_counts> overlap;             // the memmove functions'
	uint64_t samples = 0;                              // the profiling timer's samples that fell inside these calls
	std::optional<double> estimated_share; // of the CPU time: samples over all; none where none was taken
	std::optional<double> share_low;       // the share's 95% Wilson score interval
	std::optional<double> share_high;
	std::optional<double> estimated_seconds; // of CPU time: the share of cpu_seconds
};

// What took a process's samples: the kernel's cpu-clock event on all its
// CPU time, or on its user time alone, or the POSIX CPU-time timer, which
// the kernel checks only at its tick.  Named in the JSON by sampler_names.
enum class sampler { cpu_clock, user_cpu_clock, cpu_timer };
constexpr const char *sampler_names[] = {"cpu-clock", "user-cpu-clock", "cpu-timer"};

struct process {
	int64_t pid = 0;
	int64_t parent_pid = 0;
	std::string executable;
	uint64_t threads = 0;
	bool exited = false;
	std::optional<std::string> sampling_off; // why its CPU time was not sampled throughout
	uint64_t samples = 0;
	std::optional<trace_layout::sampler> sampler; // none where none ran, or in the earlier tracer's
};

struct trace {
	std::vector<std::string> command; // as given after --
	std::string program;              // where it was found
	std::optional<int> exit_status;   // when it exited
	std::optional<int> signal;        // when a signal ended it
	double wall_seconds = 0;
	double cpu_seconds = 0;                      // of every process the program's waited for
	double sample_period_seconds = 1e-3;         // of CPU time, as asked; the cpu_timer: the kernel's tick at least
	std::vector<trace_layout::sampler> samplers; // those the processes ran, each once, in the enum's order
	uint64_t samples = 0;                        // of the processes sampled throughout
	std::optional<std::string> sampling_off;     // why some process was not, when one was not
	std::vector<process> processes;
	std::vector<std::pair<std::string, calls>> functions; // in the tracer's order
	calls all;
};

// The trace as JSON text; bytes of a string that are not UTF-8 become
// U+FFFD.
std::string written(const trace &t);

// Reads text into out, checking its format and each field's type and
// range; a field left out keeps out's default, but for format and all.
// Empty, or in words for one line why the text is no trace.
std::string read(const std::string &text, trace &out);

} // namespace trace_layout

#endif
