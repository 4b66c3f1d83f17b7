// memcpy under other settings of the C library's own tunables (glibc's
// GLIBC_TUNABLES, read once as a process starts): each setting's copies
// are made in child processes of its own, pinned to the CPU the sweep's
// thread is on, which take their turn in each round as any other way does,
// and judged against memcpy made in children without a setting.
#ifndef COPYBENCH_TUNE_H
#define COPYBENCH_TUNE_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "buffers.h"
#include "kinds.h"

namespace tune {

// The two children without a setting: each setting is judged against the
// baseline, and the second baseline against it too, showing the rule's own
// level, as two processes of one copy must never differ.
inline constexpr const char *baseline = "memcpy@baseline";
inline constexpr const char *again = "memcpy@again";

// The processes each of these ways runs in, taking turns visit by visit: a
// process's buffers' pages and code placement are its own for its life.
inline constexpr int processes = 2;

// glibc's memcpy's switch points, in bytes: REP MOVSB above movsb and below
// movsb_stop, non-temporal stores from non_temporal (above it where REP
// MOVSB is not used), their wider loop from 16 times it.
struct thresholds {
	size_t movsb = 0, movsb_stop = 0, non_temporal = 0;
};

// Sizes from low to high, both included.
struct span {
	size_t low = 0, high = 0;
};

// The sizes whose copy takes another path under to than under from, as
// glibc 2.36's memmove-vec-unaligned-erms chooses its path.
std::vector<span> reach(const thresholds &from, const thresholds &to);

// The sizes of any of the spans, in order, overlapping ones made one.
std::vector<span> joined(std::vector<span> spans);

// "2113 B to 24 KiB", spans joined by ", "; "none" where there are none.
std::string reach_said(const std::vector<span> &r);

// One way run in children: the way's name, its tunable as GLIBC_TUNABLES
// takes it (empty for a baseline), what it does, and the sizes where its
// question is asked: a setting's, those it can change; the second
// baseline's, those any setting can.
struct setting {
	std::string way, tunable, description;
	std::vector<span> reach;
	bool asks(size_t size) const;
};

// The baseline, the second baseline, and the settings worth trying on a
// machine with these cache sizes (bytes; 0 where unknown): the
// non-temporal threshold at a quarter and at a half of the largest cache,
// REP MOVSB's stop threshold at half of it, and REP MOVSB's start at half
// of L1d; those that move none of the C library's thresholds are left out,
// said in left_out.
std::vector<setting> settings(size_t l1d, size_t largest, std::string &left_out);

// One trial's start on the monotonic clock every process shares and its
// time (slices.h) after it, and its page faults; or why it failed.
struct timed {
	double t0 = 0, t1 = 0, faults = 0, cpu = 0;
	std::string wrong;  // a wrong copy the check after it found
	std::string failed; // why it could not run
};

// A setting's child: memcpy under it in `processes` processes, in warm,
// cold or flushed trials, each crossing the pipe as its number in kinds.h,
// checked there, each trial made by the process given.
class child {
	struct process;
	std::vector<std::unique_ptr<process>> p;
	size_t turn = 0; // the process of the next visit

public:
	const setting &s;
	std::string why; // why one could not start, or ""
	child(const setting &s, int cpu);
	~child();
	child(const child &) = delete;
	child &operator=(const child &) = delete;
	buffers::check_result check(size_t size, size_t src_offset, size_t dest_offset);
	// The process of the next visit, each in turn: a visit's warm-up copy,
	// its rounds and its check are one process's.
	size_t take_turn();
	timed trial(size_t which, rounds::kind k, size_t size, size_t src_offset, size_t dest_offset, long long copies,
		    int slices, bool check);
};

// The child's side, on its standard input and output: serves trials until
// its input ends; the exit status.
int serve(int cpu);

// Why --tune cannot run here, or nullptr.
const char *refused();

} // namespace tune

#endif
