// The kinds of trial, each a type behind one interface: prepared untimed,
// timed between the barriers of its round, checked after them.  The sweep's
// threads and the --tune children run the same types, so that a tuned
// memcpy is timed exactly as the sweep times any way.
#ifndef COPYBENCH_TRIALS_H
#define COPYBENCH_TRIALS_H

#include <cstddef>
#include <memory>
#include <string>

#include "benchmarks.h"
#include "buffers.h"
#include "counters.h"
#include "kinds.h"
#include "mix.h"
#include "threads.h"
#include "tune.h"

namespace trials {

// A thread's buffers for warm, flushed and mix trials: mapped by it and
// first touched by it, every page, before anything is timed, so that they
// lie on its memory node.
struct own_buffers {
	buffers::mapping m;
	size_t size;                             // bytes of each buffer
	size_t before = 0, after = 0, pages = 0; // resident around the first touch, of pages

	own_buffers(size_t size, size_t src_offset, size_t dest_offset, int advice);
};

// One thread's start, end, page faults, cycles and CPU seconds in one trial.
struct stamp {
	double t0 = 0, t1 = 0, faults = 0, cycles = -1, cpu = 0;
};

// How a thread's trials are timed: stopped early past the longest seconds
// (slices.h), and their cycles counted where a counter is given.
struct timing {
	double longest;
	cycle_counter *cycles; // or null
};

// Where a thread notes what it saw of the memory it copied in.
struct sighting {
	threads::thread_facts &seen;
	double &distance, &huge;            // dest - src modulo a page; the share huge pages back
	double (*huge_share)(const void *); // or null, where not asked
	bool fresh_noted = false;           // a cold trial's fresh buffers, noted once a visit
};

// What the buffers at base, copied from src to dest bytes at a time, are:
// their nodes, distance and huge pages.
void note_buffers(sighting &s, const void *base, const unsigned char *src, const unsigned char *dest, size_t bytes);

// A way checked as buffers::check_copy checks it, at each of the mix's most
// frequent sizes and alignments: every one of them would take as long as
// the rounds.
buffers::check_result check_mix(copy_fn copy, const mix::sequence &s);

// Those sizes and alignments, as calls whose places are their offsets
// modulo 64, the most frequent first.
std::vector<mix::call> checked_calls(const mix::sequence &s);

class trial {
public:
	virtual ~trial() = default;
	// Untimed, before the barrier; check: the copies are checked after.
	// Why it cannot run, or "".
	virtual std::string prepare(bool check) = 0;
	// Between the barriers: copies in slices (slices.h), into s; why it
	// failed, or "".
	virtual std::string time(long long copies, int slices, stamp &s) = 0;
	// After the barrier: the wrong copy a checked trial left, or "".
	virtual std::string check() = 0;
};

// Warm copies of size bytes, the buffers' caches as the last trial left them.
std::unique_ptr<trial> warm_trial(own_buffers &b, batch_fn batch, size_t size, timing how);

// Copies from and to buffers evicted from every cache before each trial.
std::unique_ptr<trial> flushed_trial(own_buffers &b, batch_fn batch, size_t size, timing how);

// Copies into a fresh mapping each trial, never touched before; the first
// of a visit noted where s is given.
std::unique_ptr<trial> cold_trial(batch_fn batch, size_t size, size_t src_offset, size_t dest_offset, int advice,
				  timing how, sighting *s);

// Passes over a traced program's mix of calls, in buffers of its area.
std::unique_ptr<trial> mix_trial(own_buffers &b, replay_fn replay, const mix::sequence &calls, timing how);

// A --tune child's trials of this kind, made in its process, this thread
// waiting the while.
std::unique_ptr<trial> remote_trial(tune::child &c, rounds::kind k, size_t size, size_t src_offset, size_t dest_offset);

} // namespace trials

#endif
