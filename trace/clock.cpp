#include "clock.h"

#include <cpuid.h>
#include <ctime>
#include <x86intrin.h>

sample_clock choose_sample_clock()
{
	unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
	// CPUID 0x80000007, EDX bit 8: the invariant TSC.
	if (__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) && eax >= 0x80000007u &&
	    __get_cpuid(0x80000007u, &eax, &ebx, &ecx, &edx) && (edx & (1u << 8)))
		return sample_clock::rdtsc;
	return sample_clock::monotonic;
}

const char *sample_clock_name(sample_clock clock) { return clock == sample_clock::rdtsc ? "rdtsc" : "monotonic"; }

clock_readings read_clocks()
{
	timespec t{};
	clock_gettime(CLOCK_MONOTONIC, &t);
	uint64_t tsc = __rdtsc();
	return {static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec), tsc};
}
