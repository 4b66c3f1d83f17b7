// The kinds of trial a group is timed in, by the names the benchmarks and
// the plot spell them with, and the numbers the --tune children's pipe
// carries.
#ifndef COPYBENCH_KINDS_H
#define COPYBENCH_KINDS_H

#include <iterator>

namespace rounds {

// mix: warm copies of a traced program's mix of calls, a pass of them
// a copy.
enum class kind { warm, cold, flushed, mix };

inline constexpr const char *kind_names[] = {"warm", "cold", "flushed", "mix"};

inline const char *kind_name(kind k) { return kind_names[(int)k]; }

// The kind a number that crossed a pipe (tune.h) stands for; false where
// it stands for none.
inline bool kind_of(int value, kind &k)
{
	if (value < 0 || value >= (int)std::size(kind_names))
		return false;
	k = (kind)value;
	return true;
}

} // namespace rounds

#endif
