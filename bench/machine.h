// What copybench-sweep reads about the machine it runs on: the processor,
// what it and the kernel let a copy use, and the C library's own choices.
// Everything here is read from the machine itself, never typed in.
#ifndef COPYBENCH_MACHINE_H
#define COPYBENCH_MACHINE_H

#include <string>
#include <utility>
#include <vector>

namespace machine {

// Whether this machine has every processor feature in the list, by their
// lower-case names as /proc/cpuinfo spells them, separated by spaces:
// "sse2", "avx2", "avx512f avx512bw", ...  The vector ones count only where
// the kernel also saves the registers they use.
bool has(const std::string &features);

// The run's context, as (key, value) lines: cpu_model, cpu_features and the
// rest that the README lists.
std::vector<std::pair<std::string, std::string>> context();

} // namespace machine

#endif
