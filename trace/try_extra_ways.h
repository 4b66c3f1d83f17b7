/* Ways beyond the table's that a build of --try may add: none in the
 * program's (try_no_extra_ways.c); in the tests' build, ways wrong on
 * purpose, to show that the checking mode catches a wrong copy.  C, for
 * both the library and the tracer. */
#ifndef COPYBENCH_TRY_EXTRA_WAYS_H
#define COPYBENCH_TRY_EXTRA_WAYS_H

#ifdef __cplusplus
extern "C" {
#endif

struct try_extra_way {
	const char *name;
	void *(*copy)(void *dest, void *src, long long count); /* functs.h's contract */
};

extern const struct try_extra_way *const try_extra_ways;
extern const unsigned try_extra_way_count;

#ifdef __cplusplus
}
#endif

#endif
