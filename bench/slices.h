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

// Makes copies (a whole number of slices) as batch(n) calls of copies /
// slices each, timed by now(); gives the median slice's seconds times the
// slices.
template <class Clock, class Batch>
double timed(int slices, long long copies, Clock now, Batch batch)
{
	std::array<double, most> took{};
	double t = now();
	for (int i = 0; i < slices; i++) {
		batch(copies / slices);
		double next = now();
		took[(size_t)i] = next - t;
		t = next;
	}
	std::sort(took.begin(), took.begin() + slices);
	return (took[(size_t)(slices - 1) / 2] + took[(size_t)slices / 2]) / 2 * slices;
}

} // namespace slices

#endif
