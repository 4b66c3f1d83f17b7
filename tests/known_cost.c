// known-cost: what memcpy_plus3 costs over memcpy, timed by a loop that
// shares nothing with the sweep, so that the sweep's verdicts on it can be
// checked against a second measurement rather than against the 3% its
// construction suggests (scripts/known-answers; a benchmark, not a test).
//
//     known-cost KIND SIZE SRC-OFFSET DEST-OFFSET ROUNDS
//
// KIND is warm (a batch of at least 1 ms from buffers in the caches, after
// one untimed copy), flushed (one copy, after both buffers are evicted from
// every cache) or cold (one copy into memory mapped just before it).  The
// destination lies half a page past the source modulo 4 KiB, as the sweep
// places it.  Each round times both copies in a random order; the line
// printed is the median, quartiles and rounds of plus3's time over memcpy's.
#define _GNU_SOURCE
#include <errno.h>
#include <immintrin.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

typedef void *(*copy_fn)(void *, const void *, size_t);

static void *plain(void *dest, const void *src, size_t n) { return memcpy(dest, src, n); }

// tests/known_ways.cpp's construction, repeated here so that nothing of the
// sweep's build takes part in this measurement.
static void *plus3(void *dest, const void *src, size_t n)
{
	memcpy(dest, src, n);
	memcpy(dest, src, (n * 3 + 99) / 100);
	return dest;
}

// Called through a volatile pointer, so that the compiler inlines neither.
static copy_fn volatile ways[2] = {plain, plus3};

static double now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static int by_value(const void *a, const void *b)
{
	double x = *(const double *)a, y = *(const double *)b;
	return (x > y) - (x < y);
}

// s read whole as a number from 0 to most, into *value; 0 where it is not
// one: strtoull alone takes "4K" for 4 and "-1" for its largest number.
static int number(const char *s, unsigned long long most, unsigned long long *value)
{
	char *end;
	errno = 0;
	*value = strtoull(s, &end, 0);
	return *s >= '0' && *s <= '9' && *end == 0 && errno == 0 && *value <= most;
}

struct area {
	char *base, *src, *dest;
	size_t length;
};

static struct area map_area(size_t size, size_t src_offset, size_t dest_offset)
{
	size_t span = (size + src_offset + 4095) & ~(size_t)4095;
	struct area a = {0};
	a.length = 2 * span + 8192;
	a.base = mmap(NULL, a.length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (a.base == MAP_FAILED) {
		perror("known-cost: mmap");
		exit(1);
	}
	a.src = a.base + src_offset;
	a.dest = a.base + span + 2048 + dest_offset;
	return a;
}

static void evict(const char *p, size_t n)
{
	for (size_t i = 0; i < n; i += 64)
		_mm_clflush(p + i);
	_mm_clflush(p + n - 1);
	_mm_mfence();
}

int main(int argc, char **argv)
{
	if (argc != 6) {
		fprintf(stderr, "usage: known-cost warm|flushed|cold SIZE SRC-OFFSET DEST-OFFSET ROUNDS\n");
		return 2;
	}
	const char *kind = argv[1];
	int warm = !strcmp(kind, "warm"), flushed = !strcmp(kind, "flushed"), cold = !strcmp(kind, "cold");
	// A size small enough that its mapping's length cannot wrap (mmap refuses
	// what memory cannot hold), and rounds whose quartiles' index fits an int.
	unsigned long long given[4];
	if (!(warm || flushed || cold) || !number(argv[2], SIZE_MAX / 4, &given[0]) || given[0] == 0 ||
	    !number(argv[3], 63, &given[1]) || !number(argv[4], 63, &given[2]) ||
	    !number(argv[5], INT_MAX / 4, &given[3]) || given[3] == 0) {
		fprintf(stderr, "known-cost: bad arguments\n");
		return 2;
	}
	size_t size = (size_t)given[0], src_offset = (size_t)given[1], dest_offset = (size_t)given[2];
	int rounds = (int)given[3];
	struct area a = {0};
	if (!cold) {
		a = map_area(size, src_offset, dest_offset);
		memset(a.base, 1, a.length);
	}
	long copies = 1;
	for (double took = 0; warm && took < 1e-3; copies *= 2) { // the fewest copies, by doubling, that take 1 ms
		double t0 = now();
		for (long i = 0; i < copies; i++)
			ways[0](a.dest, a.src, size);
		took = now() - t0;
	}
	copies = copies > 1 ? copies / 2 : 1;
	double *ratio = malloc(sizeof *ratio * (size_t)rounds);
	if (!ratio)
		return 1;
	srand(1);
	for (int r = 0; r < rounds; r++) {
		double t[2];
		int first = rand() & 1;
		for (int k = 0; k < 2; k++) {
			int w = k ^ first;
			copy_fn copy = ways[w];
			if (cold)
				a = map_area(size, src_offset, dest_offset);
			else if (flushed)
				evict(a.src, size), evict(a.dest, size);
			else
				copy(a.dest, a.src, size);
			double t0 = now();
			for (long i = 0; i < copies; i++)
				copy(a.dest, a.src, size);
			t[w] = now() - t0;
			if (cold)
				munmap(a.base, a.length);
		}
		ratio[r] = t[1] / t[0];
	}
	qsort(ratio, (size_t)rounds, sizeof *ratio, by_value);
	// The median of an even count is the mean of the two middle rounds.
	double median = (ratio[(rounds - 1) / 2] + ratio[rounds / 2]) / 2;
	printf("%s %zu +%zu/+%zu: plus3 over memcpy %.4f (quartiles %.4f to %.4f), %d rounds of %ld copies\n", kind,
	       size, src_offset, dest_offset, median, ratio[rounds / 4], ratio[3 * rounds / 4], rounds, copies);
	free(ratio);
	if (fflush(stdout) != 0 || ferror(stdout)) {
		fprintf(stderr, "known-cost: cannot write the result\n");
		return 1;
	}
	return 0;
}
