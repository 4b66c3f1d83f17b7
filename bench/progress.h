// How far a run has got: on a terminal, one line on standard error,
// rewritten in place as groups are run and erased at the end.
#ifndef COPYBENCH_PROGRESS_H
#define COPYBENCH_PROGRESS_H

#include <chrono>
#include <string>

// How far a run's rounds have got: the groups decided, the time spent and
// the time left.
class progress_line {
	using clock = std::chrono::steady_clock;
	bool shown = false; // whether to draw at all
	bool drawn = false; // a line is on the terminal now
	clock::time_point begun, last_drawn;
	size_t decided = 0, groups = 0;
	double left = 0;

public:
	// Before the rounds: whether to show them (standard error is a terminal).
	void begin(bool shown);
	// After each visit to a group, and at the end (now: drawn even within
	// a tenth of a second of the last).
	void show(size_t decided, size_t groups, double seconds_left, bool now = false);
	// Takes the line off the terminal, until the next one is drawn.
	void erase();
	// The line, as it is drawn.
	std::string line() const;
};

#endif
