// The records the traced processes left, read and summed.
#pragma once

#include "record.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct function_totals {
	uint64_t calls = 0;
	uint64_t bytes = 0;
	std::map<uint64_t, uint64_t> sizes;        // exact size: calls, below TRACE_EXACT_SIZES
	std::map<uint64_t, uint64_t> size_buckets; // lower edge 2^k: calls of sizes in [2^k, 2^(k+1))
	std::map<std::pair<unsigned, unsigned>, uint64_t> alignments; // (source, destination) mod 64: calls
	std::array<uint64_t, TRACE_OVERLAPS> overlap{};
	uint64_t samples = 0; // the profiling timer's samples that came inside its calls
};

struct process_summary {
	int64_t pid;
	int64_t parent_pid;
	std::string executable;
	uint64_t threads;
	bool exited;
	uint64_t sampling; // a trace_sampling
	uint64_t sampler;  // a trace_sampler
	uint64_t samples;
};

struct trace_totals {
	std::vector<process_summary> processes;
	std::array<function_totals, TRACE_FUNCTIONS> functions;
	uint64_t samples = 0; // of the processes that were sampled throughout
};

// Every complete record in dir, summed over its threads and processes.
trace_totals read_records(const std::string &dir);

// A new directory of the caller's alone for records, named prefix.XXXXXX:
// in TMPDIR where it is set, else in /dev/shm where that is a directory the
// caller may write with a GiB free (memory: a record's pages are never
// written back to a disk, which costs a traced process some milliseconds),
// else in /tmp; ""
// where none could be made, errno saying why, and the path tried in attempted.
std::string make_records_directory(const std::string &prefix, std::string &attempted);

// dir and the records in it, once read.
void remove_records(const std::string &dir);
