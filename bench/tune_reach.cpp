// The sizes a setting of glibc's thresholds can change: those whose copy
// takes another path under it, as the copy of this C library (2.36's
// memmove-vec-unaligned-erms, read in its disassembly) chooses its path.
#include <algorithm>
#include <cstdint>

#include "sizes.h"
#include "tune.h"

namespace tune {

namespace {

// The path glibc's memcpy takes for a copy of size bytes: REP MOVSB's
// range is exclusive at both ends; past its stop the non-temporal
// threshold is met from itself on, below its start only above itself.
int path_of(size_t size, const thresholds &t)
{
	enum { vector_loop, rep_movsb, non_temporal, non_temporal_wide };
	if (size > t.movsb && size < t.movsb_stop)
		return rep_movsb;
	if (size > t.movsb ? size < t.non_temporal : size <= t.non_temporal)
		return vector_loop;
	return size / 16 >= t.non_temporal ? non_temporal_wide : non_temporal;
}

} // namespace

std::vector<span> reach(const thresholds &from, const thresholds &to)
{
	// A comparison turns at a threshold or one past it, so the path is the
	// same from one of those sizes to the next: the first of each tells.
	std::vector<size_t> turns{0};
	for (const thresholds *t : {&from, &to}) {
		size_t wide = t->non_temporal > SIZE_MAX / 16 ? SIZE_MAX : 16 * t->non_temporal;
		for (size_t s : {t->movsb, t->movsb_stop, t->non_temporal, wide}) {
			turns.push_back(s);
			if (s < SIZE_MAX)
				turns.push_back(s + 1);
		}
	}
	std::sort(turns.begin(), turns.end());
	turns.erase(std::unique(turns.begin(), turns.end()), turns.end());
	std::vector<span> out;
	for (size_t i = 0; i < turns.size(); i++) {
		size_t last = i + 1 < turns.size() ? turns[i + 1] - 1 : SIZE_MAX;
		if (path_of(turns[i], from) == path_of(turns[i], to))
			continue;
		if (!out.empty() && out.back().high + 1 == turns[i])
			out.back().high = last;
		else
			out.push_back({turns[i], last});
	}
	return out;
}

std::string reach_said(const std::vector<span> &r)
{
	std::string said;
	for (const span &s : r)
		said += (said.empty() ? "" : ", ") + (s.high == SIZE_MAX
							      ? "from " + sizes::name(s.low) + " up"
							      : sizes::name(s.low) + " to " + sizes::name(s.high));
	return said.empty() ? "none" : said;
}

std::vector<span> joined(std::vector<span> spans)
{
	std::sort(spans.begin(), spans.end(), [](const span &a, const span &b) { return a.low < b.low; });
	std::vector<span> out;
	for (const span &s : spans)
		if (!out.empty() && (out.back().high == SIZE_MAX || s.low <= out.back().high + 1))
			out.back().high = std::max(out.back().high, s.high);
		else
			out.push_back(s);
	return out;
}

bool setting::asks(size_t size) const
{
	for (const span &s : reach)
		if (size >= s.low && size <= s.high)
			return true;
	return false;
}

} // namespace tune
