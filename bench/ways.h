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

// The table itself is bench/ways/x86_64/ways.json, one row per way, made
// into the rows of ways_table.h when the build is configured: the routines
// of bench/ways/x86_64 (functs.h's contract, for either calling
// convention, as functs.S's are), declared here, and every way in order.
#include "ways_table.h"

extern "C" {
#define COPYBENCH_DECLARE(routine) void *routine(void *dest, void *src, long long count);
COPYBENCH_ASM_ROUTINES(COPYBENCH_DECLARE)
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

#define COPYBENCH_ROW(name, routine, description, legend, colour, family, needs, string_moves, vector_bytes)           \
	{#name, description, legend, colour, family, needs, string_moves, vector_bytes, routine},

// The C runtime's routines choose their own strategy: no fact of theirs is
// stated in their rows.
inline constexpr way ways[] = {COPYBENCH_WAYS(COPYBENCH_ROW)};
#undef COPYBENCH_ROW

#endif
