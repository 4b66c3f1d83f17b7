// Paired comparison of two ways timed in the same rounds: the Hodges-Lehmann
// estimate of their ratio with its Wilcoxon signed-rank 99% interval over
// the stretches of the run the rounds were timed in, and the verdict it
// gives.  The plot
// computes the same (copybench_plot/paired.py); the sweep needs it to know
// when a group is decided.
#ifndef COPYBENCH_PAIRED_H
#define COPYBENCH_PAIRED_H

#include <string>
#include <vector>

namespace paired {

enum class verdict { real, level, undecided };

// The most looks a group's verdict gets, each with a two-sided 99% interval:
// over all of them, the chance of a verdict the rounds do not bear out
// stays within 5%.
inline constexpr int looks = 5;
inline constexpr double confidence = 0.99;

// "real", "level" or "undecided", as the summary and the JSON spell them.
const char *name(verdict v);

struct estimate {
	double ratio = 1, low = 0, high = 0; // exp of the estimate and of its interval's ends
	bool has_interval = false;           // too few rounds have none
};

// The number k of Walsh averages cut from each end of the sorted n(n+1)/2
// for a two-sided 99% interval: the largest k with P(T+ <= k) <= 0.005 for
// the signed-rank statistic of n pairs, exact up to 50 pairs and by the
// normal approximation beyond; -1 where even k = 0 is too likely.
long long cut(long long n);

// The estimate of exp(d) and its interval, d being the log ratios of visit
// after visit (by_visit) or of round after round.
estimate hodges_lehmann(const std::vector<double> &d);

// Each visit's median of the log ratios d of its rounds, visit by visit:
// visit[r] is round r's, and a visit's rounds follow one another.
std::vector<double> by_visit(const std::vector<double> &d, const std::vector<int> &visit);

// Each stretch's median of its visits' medians (by_visit), stretch by
// stretch: stretch[r] is round r's, and a stretch's visits follow one
// another.  Without stretches, each visit is one of its own.
std::vector<double> by_stretch(const std::vector<double> &d, const std::vector<int> &visit,
			       const std::vector<int> &stretch);

// Level where the whole interval lies within [1 - margin, 1 + margin], which
// is checked first, as a lead that small is no reason to choose; real where
// its low end is above 1; undecided otherwise.
verdict judge(const estimate &e, double margin);

} // namespace paired

#endif
