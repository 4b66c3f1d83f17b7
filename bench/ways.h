// The ways of copying that copybench-sweep measures: one row each, read by
// the sweep, which names, describes and times them, by its tests, which
// check each against a reference copy, and through the run's context by the
// chart, which takes its legends and colours from there.
#ifndef COPYBENCH_WAYS_H
#define COPYBENCH_WAYS_H

#include <cstring>

#include "functs.h"

using copy_fn = void *(*)(void *dest, void *src, long long count);

struct way {
	const char *name;        // in benchmark names, --ways, the JSON and the chart
	const char *description; // one line, for --list-ways and the context
	const char *legend;      // the chart's
	const char *colour;      // the chart's, #rrggbb
	const char *needs;       // the processor feature it needs (see machine::has), or ""
	copy_fn copy;
};

// The C runtime's own, each a real call: the sweep is built so that the
// compiler can neither inline nor drop it.
inline void *libc_memcpy(void *dest, void *src, long long count) { return memcpy(dest, src, (size_t)count); }

inline constexpr way ways[] = {
	{"rep_movsb", "one REP MOVSB over all bytes (copybench's _memcpy)", "REP MOVSB", "#1f77b4", "", _memcpy},
	{"rep_movsd", "REP MOVSD over the doublewords, REP MOVSB over the 0-3 bytes left (_memcpy_l)",
	 "REP MOVSD + byte tail", "#ff7f0e", "", _memcpy_l},
	{"movq_loop", "a loop of 8-byte register moves, then of 1-byte ones (_memcpy_q)", "8-byte register loop",
	 "#2ca02c", "", _memcpy_q},
	{"memcpy", "the C runtime's memcpy", "C runtime memcpy", "#d62728", "", libc_memcpy},
};

#endif
