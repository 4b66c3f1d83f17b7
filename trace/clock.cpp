/*
 * Flattens the monotonic clock into nanoseconds, meaningful only as differences.
 */
#include "clock.h"

#include <ctime>

uint64_t monotonic_ns()
{
	timespec t{};
	clock_gettime(CLOCK_MONOTONIC, &t);
	// 2 s and 5 ns give 2000000005.
	return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}
