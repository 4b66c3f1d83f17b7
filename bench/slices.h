// A warm trial timed in slices: its copies made as equal batches one after
// another, each timed on its own, and the trial's time its median slice's
// times the slices.  A shared host takes the CPU away for tens of
// microseconds a few times a millisecond (its steal, its interrupts): a
// trial's whole span carries each such pause into one way's figure and not
// the others', where the median slice is one the host left alone.  The
// slices follow each other without a pause or a change of way, so a trial
// pays for the change from the way before it once, in its first slice.
#ifndef COPYBENCH_SLICES_H
#define COPYBENCH_SLICES_H

#include <algorithm>
#include <array>

namespace slices {

// The most slices a trial is cut into.
inline constexpr int most = 16;

// The slices of a trial of this many copies: one a copy, up to the most.
inline int of(long long copies) { return (int)std::min<long long>(std::max(copies, 1LL), most); }

// The fewest slices a trial stopped early keeps: three, so that its median
// still leaves out a slice the host paused or the change of way slowed.
inline constexpr int fewest_kept = 3;

// A trial's time, and the slices it was made of.
struct timing {
	double seconds; // the median slice's times the slices asked for
	int made;       // the slices made: fewer where the trial stopped early
};

// Makes copies (a whole number of slices) as batch(n) calls of copies /
// slices each, timed by now(); gives the median slice's seconds times the
// slices.  A trial still running after `longest` seconds stops once it
// has made fewest_kept slices: a way that now and then runs fifty times
// slower than it was calibrated at (non-temporal stores of a few bytes)
// would otherwise spend a second where a millisecond was planned, and its
// slices' median says as much after three.
template <class Clock, class Batch>
timing timed(int slices, long long copies, double longest, Clock now, Batch batch)
{
	std::array<double, most> took{};
	double t0 = now(), t = t0;
	int made = 0;
	while (made < slices && (made < fewest_kept || t - t0 <= longest)) {
		batch(copies / slices);
		double next = now();
		took[(size_t)made++] = next - t;
		t = next;
	}
	std::sort(took.begin(), took.begin() + made);
	return {(took[(size_t)(made - 1) / 2] + took[(size_t)made / 2]) / 2 * slices, made};
}

} // namespace slices

#endif
