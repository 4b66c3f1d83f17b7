// What the sweep counts beside the time: page faults and CPU cycles.
#ifndef COPYBENCH_COUNTERS_H
#define COPYBENCH_COUNTERS_H

#include <string>

// Page faults this thread has taken so far.  A copy into memory never
// touched takes one per page it reads or writes; a warm one takes none.
double page_faults();

// CPU seconds this thread has run so far, in user space and in the kernel
// (its page faults are a copy's work too).
double thread_cpu_seconds();

// CPU cycles of this thread in user space, where the kernel lets us count
// them.
class cycle_counter {
	int fd = -1;
	std::string why;

public:
	cycle_counter();
	~cycle_counter();
	cycle_counter(const cycle_counter &) = delete;
	cycle_counter &operator=(const cycle_counter &) = delete;
	bool counting() const { return fd >= 0; }
	const std::string &why_not() const { return why; }
	void start();
	// Cycles since start, or -1 when there is no exact count: it could not
	// be read, or the kernel shared the counter with other events for part
	// of the time, so that the count would be an estimate.
	double stop();
};

#endif
