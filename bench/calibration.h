// A warm trial's copies, found by timing growing batches until one lasts
// the trial's least length.  The host can take the CPU away from a batch
// (its steal, a time slice given to another process on a busy machine of
// two cores), which only ever lengthens it: one such pause in the batch
// that reaches the length would fix the count at a handful of copies, or
// one, and every later trial of the way would time its clock.  So a count
// is kept only when the least of three batches of it reaches the length:
// a busy host rarely pauses three in a row, and a way whose one copy
// lasts the length pays two copies more, once a group.
#ifndef COPYBENCH_CALIBRATION_H
#define COPYBENCH_CALIBRATION_H

#include <algorithm>
#include <cmath>

namespace calibration {

// The most copies a warm trial is made of.
inline constexpr long long most = 1LL << 40;

// The batches of one count whose least must reach the length.
inline constexpr int batches_kept = 3;

struct search {
	double least_seconds; // a trial's least length
	long long copies = 1; // the count to time next
	int reached = 0;      // batches of `copies` timed since one reached the length
	double least = 0;     // the least of them

	// Takes a batch of `copies` that took `seconds`; says whether `copies`
	// is found, or else sets the count to time next.
	bool took(double seconds)
	{
		if (copies >= most)
			return true;
		if (reached)
			seconds = std::min(seconds, least);
		if (seconds >= least_seconds) {
			least = seconds;
			return ++reached == batches_kept;
		}
		reached = 0;
		double grow = seconds > 0 ? 1.2 * least_seconds / seconds : 100;
		copies = std::min(most,
				  std::max(copies + 1, (long long)std::ceil((double)copies * std::min(grow, 100.0))));
		return false;
	}
};

} // namespace calibration

#endif
