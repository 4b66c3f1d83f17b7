// How far a run has got: on a terminal, one line on standard error,
// rewritten in place as repetitions finish and erased at the end.
#ifndef COPYBENCH_PROGRESS_H
#define COPYBENCH_PROGRESS_H

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

// How many of names the library runs under its --benchmark_filter: empty
// or "all" runs every one; otherwise a POSIX extended regular expression
// searched for in each name, the match inverted where it starts with '-'.
// None where it does not compile, as the library then runs none.
size_t benchmarks_run(const std::vector<std::string> &names, std::string filter);

// Whether standard error is a terminal that can show the line.
bool stderr_shows_progress();

class progress_line {
	using clock = std::chrono::steady_clock;
	struct benchmark {
		int started = 0;               // repetitions begun, at most the run's
		long long last_iterations = 0; // asked of its last call
	};
	// Repetitions done and the time they took: a benchmark's first, which
	// settles its iteration count, takes longer than the others, and comes
	// early in an interleaved run, as the first of several shuffled.
	struct repetitions_of_a_kind {
		long long done = 0;
		clock::duration spent{};
		double mean() const { return done ? std::chrono::duration<double>(spent).count() / done : 0; }
	};
	std::unordered_map<std::string, benchmark> seen;
	long long total = 0, started = 0;
	int repetitions = 1;
	repetitions_of_a_kind first, later;
	bool running = false;       // a repetition begun and not yet done
	bool running_first = false; // and it is its benchmark's first
	bool shown = false;         // whether to draw at all
	bool drawn = false;         // a line is on the terminal now
	clock::time_point begun, running_since, last_drawn;

	long long done() const { return started - running; }
	void finish(clock::time_point t);
	double seconds_left() const;
	void draw(bool now);

public:
	// Before the run: how many benchmarks run, each repetitions times, and
	// whether to show them (standard error is a terminal).
	void begin(size_t benchmarks, int repetitions, bool shown);
	// Each call of a benchmark's function.  The library asks its first
	// repetition for more iterations each call until the timing settles,
	// and the others for the settled count once each: a call that asks for
	// no more than the last begins a repetition.
	void calling(const std::string &name, long long iterations);
	// The library reports a benchmark once all its repetitions are done.
	void reported(const std::string &name);
	// Takes the line off the terminal, until the next one is drawn.
	void erase();
	// The line, as it is drawn.
	std::string line() const;
};

#endif
