// What copybench-sweep reads about the Linux machine it runs on: the
// processor, what it and the kernel let a copy use, and the C library's own
// choices.  Everything here is read from the machine itself, never typed in.
#ifndef COPYBENCH_MACHINE_H
#define COPYBENCH_MACHINE_H

#include <string>
#include <utility>
#include <vector>

namespace machine {

// The run's context, as (key, value) lines: cpu_model, cpu_features and the
// rest that the README lists.
std::vector<std::pair<std::string, std::string>> context();

// glibc's own switch points for memcpy, as its loader reports them for a
// process of the environment envp (GLIBC_TUNABLES included), "key=value"
// apart by spaces: the size above which it uses REP MOVSB, the size from
// which it stops, and the size from which it uses non-temporal stores; or
// why they are not reported.
std::string glibc_thresholds(char *const envp[]);

// The C runtime's ways whose code the loader resolved to another's, as
// (way, the way whose code it is): memmove is memcpy in many C libraries.
std::vector<std::pair<std::string, std::string>> same_code();

} // namespace machine

#endif
