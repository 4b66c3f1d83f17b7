/*
 * Turns log ratios into a ratio, an interval and a verdict. Rounds are first collapsed to medians
 * per visit, then per stretch, so that many rounds timed together weigh as one value. The estimate
 * works on logs and goes back through exp at the end, and the verdict reads only the interval.
 */
#include "paired.h"

#include <algorithm>
#include <cmath>

namespace paired {

const char *name(verdict v)
{
	static const char *const names[] = {"real", "level", "undecided"};
	return names[(int)v];
}

long long cut(long long n)
{
	long long m = n * (n + 1) / 2;
	if (n > 50) {
		double sd = std::sqrt((double)n * (double)(n + 1) * (double)(2 * n + 1) / 24);
		return (long long)std::floor((double)m / 2 - 2.575829 * sd);
	}
	// How many of the 2^n sign patterns give each rank sum: below 2^50,
	// so exact in a double.
	std::vector<double> ways((size_t)m + 1, 0);
	ways[0] = 1;
	// Going down from m lets each rank be added at most once to a sum; going up would reuse it.
	for (long long i = 1; i <= n; i++)
		for (long long t = m; t >= i; t--)
			ways[(size_t)t] += ways[(size_t)(t - i)];
	double all = std::ldexp(1.0, (int)n), below = 0;
	long long k = -1;
	// With n = 8, P(T+ <= 0) is 1/256, within 0.005, and P(T+ <= 1) is 2/256, beyond it, so k is
	// 0; with n = 7 even 1/128 is too much and k stays -1.
	for (long long t = 0; t <= m && (below += ways[(size_t)t]) / all <= 0.005; t++)
		k = t;
	return k;
}

estimate hodges_lehmann(const std::vector<double> &d)
{
	size_t n = d.size();
	std::vector<double> walsh;
	walsh.reserve(n * (n + 1) / 2);
	for (size_t i = 0; i < n; i++)
		for (size_t j = i; j < n; j++)
			walsh.push_back((d[i] + d[j]) / 2);
	estimate e;
	if (walsh.empty())
		return e;
	std::sort(walsh.begin(), walsh.end());
	size_t m = walsh.size();
	// The two middle indexes coincide when m is odd, giving the plain median.
	e.ratio = std::exp((walsh[(m - 1) / 2] + walsh[m / 2]) / 2);
	long long k = cut((long long)n);
	if (k >= 0) {
		e.has_interval = true;
		e.low = std::exp(walsh[(size_t)k]);
		e.high = std::exp(walsh[m - 1 - (size_t)k]);
	}
	return e;
}

namespace {

// The medians of d's runs of units alike (unit[i] == unit[j]); an entry
// without a unit is one of its own.  first[k] is where run k begins.
std::vector<double> medians_by(const std::vector<double> &d, const std::vector<int> &unit, std::vector<size_t> *first)
{
	std::vector<double> medians;
	// The bounds check makes entries past the end of unit runs of one.
	auto same = [&](size_t i, size_t j) { return j < unit.size() && unit[j] == unit[i]; };
	for (size_t i = 0, j; i < d.size(); i = j) {
		for (j = i + 1; j < d.size() && same(i, j); j++) {
		}
		std::vector<double> one(d.begin() + (long)i, d.begin() + (long)j);
		std::sort(one.begin(), one.end());
		medians.push_back((one[(one.size() - 1) / 2] + one[one.size() / 2]) / 2);
		if (first)
			first->push_back(i);
	}
	return medians;
}

} // namespace

std::vector<double> by_visit(const std::vector<double> &d, const std::vector<int> &visit)
{
	return medians_by(d, visit, nullptr);
}

std::vector<double> by_stretch(const std::vector<double> &d, const std::vector<int> &visit,
			       const std::vector<int> &stretch)
{
	std::vector<size_t> first;
	std::vector<double> visits = medians_by(d, visit, &first);
	if (stretch.size() < d.size())
		return visits;
	// Stretches are given per round, so each visit takes that of its first round: visits starting
	// at rounds 0, 2 and 4 read stretch[0], stretch[2] and stretch[4].
	std::vector<int> visit_stretch;
	visit_stretch.reserve(first.size());
	for (size_t i : first)
		visit_stretch.push_back(stretch[i]);
	return medians_by(visits, visit_stretch, nullptr);
}

verdict judge(const estimate &e, double margin)
{
	if (!e.has_interval)
		return verdict::undecided;
	if (e.low >= 1 - margin && e.high <= 1 + margin)
		return verdict::level;
	// An interval wholly below 1, such as 0.90 to 0.95 at margin 0.02, is undecided too.
	return e.low > 1 ? verdict::real : verdict::undecided;
}

} // namespace paired
