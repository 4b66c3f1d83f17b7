// The ways of copying that copybench-sweep measures: one row each, read by
// the sweep, which names, describes and times them, by its tests, which
// check each against a reference copy and by its facts, and through the
// run's context by the chart, which takes its legends and colours from
// there.
#ifndef COPYBENCH_WAYS_H
#define COPYBENCH_WAYS_H

#include <cstring>
#include <ostream>

#include "functs.h"

// bench/ways.S: the sweep's own routines, with functs.h's contract, for
// either calling convention, as functs.S's are.  One line each, read both by the
// declarations and by the table below, so that a routine is declared and
// described in one place:
//	X(routine, description, legend, colour, family, needs, string_moves, vector_bytes)
// clang-format off
#define COPYBENCH_ASM_WAYS(X) \
	X(rep_movsq, "REP MOVSQ over the quadwords, REP MOVSB over the 0-7 bytes left", "REP MOVSQ + byte tail", \
	  "#9467bd", "string moves", "", true, 0) \
	X(movq_unrolled, "four 8-byte register loads, then four stores, per iteration; 8-byte and byte tail", \
	  "8-byte loop unrolled 4x", "#bcbd22", "register loops", "", false, 0) \
	X(sse2_loop, "two unaligned 16-byte MOVDQU loads and stores per iteration", "SSE2 16-byte loop", "#ff7f0e", \
	  "vector loops", "sse2", false, 16) \
	X(avx2_loop, "two unaligned 32-byte VMOVDQU loads and stores per iteration", "AVX2 32-byte loop", "#e377c2", \
	  "vector loops", "avx2", false, 32) \
	X(avx512_loop, "two unaligned 64-byte zmm loads and stores per iteration, masked tail", "AVX-512 64-byte loop", \
	  "#8c564b", "vector loops", "avx512f avx512bw", false, 64) \
	X(avx2_stream, "32-byte loads and non-temporal VMOVNTDQ stores from an aligned destination, SFENCE", \
	  "AVX2 non-temporal stores", "#000000", "non-temporal stores", "avx2", false, 32)
// clang-format on

extern "C" {
#define COPYBENCH_DECLARE(routine, ...) void *copy_##routine(void *dest, void *src, long long count);
COPYBENCH_ASM_WAYS(COPYBENCH_DECLARE)
#undef COPYBENCH_DECLARE
}

using copy_fn = void *(*)(void *dest, void *src, long long count);

struct way {
	const char *name;        // in benchmark names, --ways, the JSON and the chart
	const char *description; // one line, for --list-ways and the context
	const char *legend;      // the chart's
	const char *colour;      // the chart's, #rrggbb
	const char *family;      // the chart draws the ways of a family in one line style
	const char *needs;       // the processor features it needs (see machine::has), or ""
	bool string_moves;       // it uses string moves, and so clears the direction flag itself
	unsigned vector_bytes;   // the width of its vector moves, or 0 for none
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

#define COPYBENCH_ROW(routine, description, legend, colour, family, needs, string_moves, vector_bytes)                 \
	{#routine, description, legend, colour, family, needs, string_moves, vector_bytes, copy_##routine},

// The C runtime's routines choose their own strategy: no fact of theirs is
// stated here.
// clang-format off
inline constexpr way ways[] = {
	{"rep_movsb", "one REP MOVSB over all bytes (copybench's _memcpy)", "REP MOVSB", "#1f77b4", "string moves", "",
	 true, 0, _memcpy},
	{"rep_movsd", "REP MOVSD over the doublewords, REP MOVSB over the 0-3 bytes left (_memcpy_l)",
	 "REP MOVSD + byte tail", "#17becf", "string moves", "", true, 0, _memcpy_l},
	{"movq_loop", "a loop of 8-byte register moves, then of 1-byte ones (_memcpy_q)", "8-byte register loop",
	 "#2ca02c", "register loops", "", false, 0, _memcpy_q},
	{"memcpy", "the C runtime's memcpy", "C runtime memcpy", "#d62728", "C runtime", "", false, 0, libc_memcpy},
	COPYBENCH_ASM_WAYS(COPYBENCH_ROW)
	{"memmove", "the C runtime's memmove", "C runtime memmove", "#7f7f7f", "C runtime", "", false, 0, libc_memmove},
};
// clang-format on
#undef COPYBENCH_ROW

#endif
