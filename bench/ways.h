// The ways of copying that copybench-sweep measures: one row each, read by
// the sweep, which names, describes and times them, by its tests, which
// check each against a reference copy, and through the run's context by the
// chart, which takes its legends and colours from there.
#ifndef COPYBENCH_WAYS_H
#define COPYBENCH_WAYS_H

#include <cstring>
#include <ostream>

#include "functs.h"

extern "C" {
// bench/ways.S: the sweep's own routines, with functs.h's contract, in
// System V code: the sweep runs on Linux.
void *copy_rep_movsq(void *dest, void *src, long long count);
void *copy_movq_unrolled(void *dest, void *src, long long count);
void *copy_sse2_loop(void *dest, void *src, long long count);
void *copy_avx2_loop(void *dest, void *src, long long count);
void *copy_avx512_loop(void *dest, void *src, long long count);
void *copy_avx2_stream(void *dest, void *src, long long count);
}

using copy_fn = void *(*)(void *dest, void *src, long long count);

struct way {
	const char *name;        // in benchmark names, --ways, the JSON and the chart
	const char *description; // one line, for --list-ways and the context
	const char *legend;      // the chart's
	const char *colour;      // the chart's, #rrggbb
	const char *needs;       // the processor features it needs (see machine::has), or ""
	copy_fn copy;
};

// How a way is named where it is printed: GoogleTest finds this beside the
// type when it names a test's parameter.
inline void PrintTo(const way &w, std::ostream *os) { *os << w.name; }

// The C runtime's own, each a real call (the sweep is built so that the
// compiler can neither inline nor drop it), returning dest + count like the
// rest.
inline void *libc_memcpy(void *dest, void *src, long long count)
{
	return static_cast<char *>(memcpy(dest, src, (size_t)count)) + count;
}

inline void *libc_memmove(void *dest, void *src, long long count)
{
	return static_cast<char *>(memmove(dest, src, (size_t)count)) + count;
}

inline constexpr way ways[] = {
	{"rep_movsb", "one REP MOVSB over all bytes (copybench's _memcpy)", "REP MOVSB", "#1f77b4", "", _memcpy},
	{"rep_movsd", "REP MOVSD over the doublewords, REP MOVSB over the 0-3 bytes left (_memcpy_l)",
	 "REP MOVSD + byte tail", "#ff7f0e", "", _memcpy_l},
	{"movq_loop", "a loop of 8-byte register moves, then of 1-byte ones (_memcpy_q)", "8-byte register loop",
	 "#2ca02c", "", _memcpy_q},
	{"memcpy", "the C runtime's memcpy", "C runtime memcpy", "#d62728", "", libc_memcpy},
#if !defined(_WIN32)
	{"rep_movsq", "REP MOVSQ over the quadwords, REP MOVSB over the 0-7 bytes left", "REP MOVSQ + byte tail",
	 "#9467bd", "", copy_rep_movsq},
	{"movq_unrolled", "four 8-byte register loads, then four stores, per iteration; 8-byte and byte tail",
	 "8-byte loop unrolled 4x", "#8c564b", "", copy_movq_unrolled},
	{"sse2_loop", "two unaligned 16-byte MOVDQU loads and stores per iteration", "SSE2 16-byte loop", "#e377c2",
	 "sse2", copy_sse2_loop},
	{"avx2_loop", "two unaligned 32-byte VMOVDQU loads and stores per iteration", "AVX2 32-byte loop", "#7f7f7f",
	 "avx2", copy_avx2_loop},
	{"avx512_loop", "two unaligned 64-byte zmm loads and stores per iteration, masked tail", "AVX-512 64-byte loop",
	 "#bcbd22", "avx512f avx512bw", copy_avx512_loop},
	{"avx2_stream", "32-byte loads and non-temporal VMOVNTDQ stores from an aligned destination, SFENCE",
	 "AVX2 non-temporal stores", "#17becf", "avx2", copy_avx2_stream},
#endif
	{"memmove", "the C runtime's memmove", "C runtime memmove", "#393b79", "", libc_memmove},
};

#endif
