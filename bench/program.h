// The program's name, as every message of its own begins with it.
#ifndef COPYBENCH_PROGRAM_H
#define COPYBENCH_PROGRAM_H

inline constexpr const char program[] = "copybench-sweep";

#endif
