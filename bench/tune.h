// memcpy under other settings of the C library's own tunables (glibc's
// GLIBC_TUNABLES, read once as a process starts): each setting's copies
// are made in a child process of its own, pinned to the CPU the sweep's
// thread is on, which takes its turn in each round as any other way does.
#ifndef COPYBENCH_TUNE_H
#define COPYBENCH_TUNE_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "buffers.h"
#include "kinds.h"

namespace tune {

// One setting: the way's name, its tunable as GLIBC_TUNABLES takes it, and
// what it does.
struct setting {
	std::string way, tunable, description;
};

// The settings worth trying on a machine with these cache sizes (bytes; 0
// where unknown): the non-temporal threshold at a quarter and at a half of
// the largest cache, REP MOVSB's stop threshold at half of it, and REP
// MOVSB's start at half of L1d.
std::vector<setting> settings(size_t l1d, size_t largest);

// One trial's start on the monotonic clock every process shares and its
// time (slices.h) after it, and its page faults; or why it failed.
struct timed {
	double t0 = 0, t1 = 0, faults = 0, cpu = 0;
	std::string wrong;  // a wrong copy the check after it found
	std::string failed; // why it could not run
};

// A child running memcpy under one setting, in warm, cold or flushed
// trials, each crossing the pipe as its number in kinds.h, checked there.
class child {
	struct process;
	std::unique_ptr<process> p;

public:
	std::string why; // why it could not start, or ""
	child(const setting &s, int cpu);
	~child();
	child(const child &) = delete;
	child &operator=(const child &) = delete;
	buffers::check_result check(size_t size, size_t src_offset, size_t dest_offset);
	timed trial(rounds::kind k, size_t size, size_t src_offset, size_t dest_offset, long long copies, int slices,
		    bool check);
};

// The child's side, on its standard input and output: serves trials until
// its input ends; the exit status.
int serve(int cpu);

// Why --tune cannot run here, or nullptr.
const char *refused();

} // namespace tune

#endif
