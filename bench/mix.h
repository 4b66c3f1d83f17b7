// A traced program's copies, as copybench-trace writes them, drawn into one
// sequence of calls that every way replays: sizes and alignments in the
// trace's proportions, in an order too long for a branch predictor to learn,
// over source and destination areas as large as the calls need, up to a
// bound.
#ifndef COPYBENCH_MIX_H
#define COPYBENCH_MIX_H

#include <cstddef>
#include <string>
#include <vector>

namespace mix {

struct call {
	size_t size, src, dest; // bytes, and where in the source and destination areas
};

struct sequence {
	std::vector<call> calls;
	size_t area = 0;        // bytes of the source area, and of the destination one
	size_t bytes = 0;       // copied by one pass over the calls
	size_t last_lap = 0;    // the first call of the last pass through the areas: none after it overwrites it
	double copy_share = -1; // of the program's wall time, as the trace estimated it; -1 where it did not
	std::string program;    // as the trace names it
	std::string said;       // what was drawn, for the run's context
};

// The calls drawn, with a fixed seed so that every run replays the same.
constexpr size_t calls_drawn = 8192;

// Reads the trace at path and draws calls_drawn calls from it, the areas at
// most most_area bytes each; the line that refuses the file, or "".
std::string load(const std::string &path, size_t most_area, sequence &out);

} // namespace mix

#endif
