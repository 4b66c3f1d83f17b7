// Which benchmarks a run measures, by --benchmark_filter, matched as the
// library matches it: the sweep runs its rounds itself, so the library never
// sees the benchmarks, and this is the one place the filter is read.
#ifndef COPYBENCH_FILTER_H
#define COPYBENCH_FILTER_H

#include <string>
#include <vector>

// Which of names the filter keeps: empty or "all" keeps every one;
// otherwise a POSIX extended regular expression searched for in each name,
// the match inverted where it starts with '-'.  None where it does not
// compile, and why in error.
std::vector<bool> run_by_filter(const std::vector<std::string> &names, std::string filter, std::string &error);

#endif
