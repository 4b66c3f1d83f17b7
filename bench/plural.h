// A count and its noun, agreeing: "1 thread", "2 threads".
#ifndef COPYBENCH_PLURAL_H
#define COPYBENCH_PLURAL_H

#include <string>

inline std::string counted(long long n, const std::string &noun)
{
	return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

#endif
