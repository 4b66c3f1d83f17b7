// copybench: time one 64 KiB copy with each of four ways of copying memory
// and print the elapsed calendar-clock seconds of each.
//
// This unit is built without optimisation and without the compiler's
// built-in memcpy: every copy must happen where it is written, between its
// two clock readings, and the fourth must be a real call into the C
// runtime's memcpy.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "functs.h"

// Both buffers start on a page boundary, so each copy covers exactly 16
// pages of each (the first copy pays for first touching those and no more)
// and dest lies a whole number of pages past str, out of reach of the 4 KiB
// aliasing that slows string moves when dest lies a few bytes past str
// modulo 4 KiB (see the README).
alignas(4096) static char str[65536];
alignas(4096) static char dest[65536];
static timespec start, end;

// Seconds from start to end.  The nanosecond difference borrows a second
// when it is negative; a clock set back gives a negative result, unclamped.
static double deltaT(timespec start, timespec end)
{
	time_t sec = end.tv_sec - start.tv_sec;
	long nsec = end.tv_nsec - start.tv_nsec;

	if (nsec < 0) {
		sec -= 1;
		nsec += 1000000000;
	}
	return (double)sec + (double)nsec / 1e9;
}

int main(int argc, char *argv[])
{
	(void)argc;
	(void)argv;

	timespec_get(&start, TIME_UTC);
	_memcpy(dest, str, 65536);
	timespec_get(&end, TIME_UTC);
	printf("%s %.20lfs\n", "First ", deltaT(start, end));

	timespec_get(&start, TIME_UTC);
	_memcpy_l(dest, str, 65536);
	timespec_get(&end, TIME_UTC);
	printf("%s %.20lfs\n", "Second", deltaT(start, end));

	timespec_get(&start, TIME_UTC);
	_memcpy_q(dest, str, 65536);
	timespec_get(&end, TIME_UTC);
	printf("%s %.20lfs\n", "Third ", deltaT(start, end));

	timespec_get(&start, TIME_UTC);
	memcpy(dest, str, 65536);
	timespec_get(&end, TIME_UTC);
	printf("%s %.20lfs\n", "Fourth", deltaT(start, end));

	// The four lines are the whole result: if they did not reach standard
	// output, say so rather than exit as if they had.
	if (fflush(stdout) != 0 || ferror(stdout)) {
		fprintf(stderr, "copybench: cannot write standard output: %s\n",
			errno ? strerror(errno) : "write error");
		return 1;
	}
	return 0;
}
