/* A program for copybench-trace --try's tests that checks its own copies:
 * every function the tracer stands in for, at many sizes and at source and
 * destination offsets from 64-byte boundaries, memmove at overlaps both
 * ways, each result compared byte by byte with what was meant, the bytes
 * around the destination with what was there, and the returned pointer.
 * Every call is a real call (built with -fno-builtin).  Its calls come in
 * a fixed order, memcpy first from size 0 up at offsets (0, 0), (0, 1)...,
 * so that the first call a wrong way gets wrong is known.
 *
 *   trace_try_subject copies     all of them; exits 1 at the first wrong one
 *   trace_try_subject 4k         memcpy at 4096 bytes and up only
 *   trace_try_subject little MS  MS ms of CPU time nearly all in arithmetic,
 *                                a memcpy of 64 bytes between long stretches */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

void *__memcpy_chk(void *dst, const void *src, size_t n, size_t dst_size);
void *__memmove_chk(void *dst, const void *src, size_t n, size_t dst_size);
void *__mempcpy_chk(void *dst, const void *src, size_t n, size_t dst_size);
void *__mempcpy(void *dst, const void *src, size_t n);

#define LARGEST (1u << 20)
#define GUARD   ((size_t)64)
#define ROOM    (LARGEST + 2 * GUARD + 64)

static unsigned char source[ROOM] __attribute__((aligned(64)));
static unsigned char destination[ROOM] __attribute__((aligned(64)));
static unsigned char expected[ROOM] __attribute__((aligned(64)));

enum function { MEMCPY, MEMPCPY, MEMPCPY_INTERNAL, MEMCPY_CHK, MEMPCPY_CHK, MEMMOVE, MEMMOVE_CHK, FUNCTIONS };
static const char *const names[FUNCTIONS] = {"memcpy",        "mempcpy", "__mempcpy",    "__memcpy_chk",
					     "__mempcpy_chk", "memmove", "__memmove_chk"};

static uint64_t state = 0x9e3779b97f4a7c15u;

static unsigned char next_byte(void)
{
	state ^= state << 13;
	state ^= state >> 7;
	state ^= state << 17;
	return (unsigned char)state;
}

static void fill(unsigned char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		p[i] = next_byte();
}

static void *call(enum function f, void *dst, const void *src, size_t n)
{
	switch (f) {
	case MEMCPY:
		return memcpy(dst, src, n);
	case MEMPCPY:
		return mempcpy(dst, src, n);
	case MEMPCPY_INTERNAL:
		return __mempcpy(dst, src, n);
	case MEMCPY_CHK:
		return __memcpy_chk(dst, src, n, n + GUARD);
	case MEMPCPY_CHK:
		return __mempcpy_chk(dst, src, n, n + GUARD);
	case MEMMOVE:
		return memmove(dst, src, n);
	case MEMMOVE_CHK:
		return __memmove_chk(dst, src, n, n + GUARD);
	default:
		return NULL;
	}
}

static int returns_end(enum function f) { return f == MEMPCPY || f == MEMPCPY_INTERNAL || f == MEMPCPY_CHK; }

static long checked;

/* One call from source + src_offset to a destination with guard bytes on
 * both sides, checked. */
static int one_copy(enum function f, size_t n, size_t src_offset, size_t dst_offset)
{
	unsigned char *src = source + GUARD + src_offset;
	unsigned char *dst = destination + GUARD + dst_offset;
	fill(src, n);
	fill(dst - GUARD, n + 2 * GUARD);
	for (size_t i = 0; i < n + 2 * GUARD; i++)
		expected[i] = i < GUARD || i >= GUARD + n ? dst[i - GUARD] : src[i - GUARD];
	void *got = call(f, dst, src, n);
	checked++;
	if (got != (returns_end(f) ? dst + n : dst)) {
		fprintf(stderr, "trace_try_subject: %s of %zu bytes at offsets %zu, %zu returned a wrong pointer\n",
			names[f], n, src_offset, dst_offset);
		return 0;
	}
	for (size_t i = 0; i < n + 2 * GUARD; i++)
		if (dst[i - GUARD] != expected[i]) {
			fprintf(stderr, "trace_try_subject: %s of %zu bytes at offsets %zu, %zu: byte %ld wrong\n",
				names[f], n, src_offset, dst_offset, (long)i - (long)GUARD);
			return 0;
		}
	return 1;
}

/* A memmove within one buffer, the destination distance bytes above the
 * source (below it where distance is negative). */
static int one_overlap(enum function f, size_t n, long distance)
{
	unsigned char *base = destination + GUARD + 4096;
	unsigned char *src = base, *dst = base + distance;
	fill(base - 4096, n + 8192);
	for (size_t i = 0; i < n; i++)
		expected[i] = src[i];
	void *got = call(f, dst, src, n);
	checked++;
	if (got != dst) {
		fprintf(stderr, "trace_try_subject: %s of %zu bytes %ld apart returned a wrong pointer\n", names[f], n,
			distance);
		return 0;
	}
	for (size_t i = 0; i < n; i++)
		if (dst[i] != expected[i]) {
			fprintf(stderr, "trace_try_subject: %s of %zu bytes %ld apart: byte %zu wrong\n", names[f], n,
				distance, i);
			return 0;
		}
	return 1;
}

static const size_t offsets[] = {0, 1, 2, 3, 4, 7, 8, 15, 16, 31, 32, 33, 63};
static const size_t large_offsets[] = {0, 1, 63};
static const size_t large_sizes[] = {4095, 4096, 4097, 8191, 8192, 65536 + 3, LARGEST};
static const long distances[] = {1, 2, 3, 7, 8, 15, 16, 31, 32, 63, 64, 65, 100, 4000};

#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

static int large_copies(enum function f)
{
	for (size_t s = 0; s < COUNT(large_sizes); s++)
		for (size_t i = 0; i < COUNT(large_offsets); i++)
			for (size_t j = 0; j < COUNT(large_offsets); j++)
				if (!one_copy(f, large_sizes[s], large_offsets[i], large_offsets[j]))
					return 0;
	return 1;
}

static int all_copies(void)
{
	for (int f = 0; f < FUNCTIONS; f++) {
		for (size_t n = 0; n <= 256; n++)
			for (size_t i = 0; i < COUNT(offsets); i++)
				for (size_t j = 0; j < COUNT(offsets); j++)
					if (!one_copy((enum function)f, n, offsets[i], offsets[j]))
						return 0;
		if (!large_copies((enum function)f))
			return 0;
	}
	for (int f = MEMMOVE; f <= MEMMOVE_CHK; f++)
		for (size_t n = 1; n <= 4096; n = n < 300 ? n + 1 : n * 2)
			for (size_t d = 0; d < COUNT(distances); d++)
				if (!one_overlap((enum function)f, n, distances[d]) ||
				    !one_overlap((enum function)f, n, -distances[d]) ||
				    !one_overlap((enum function)f, n, 0))
					return 0;
	return 1;
}

static double cpu_seconds(void)
{
	struct timespec t;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
	return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* CPU time whose copies are a tiny part of it: a memcpy of 64 bytes after
 * each stretch of 2^16 rounds of the generator. */
static int little_copies(long ms)
{
	double end = cpu_seconds() + (double)ms / 1000;
	do {
		for (int i = 0; i < 1 << 16; i++)
			next_byte();
		memcpy(destination, source, 64);
		checked++;
	} while (cpu_seconds() < end);
	return 1;
}

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "little") == 0) {
		little_copies(atol(argv[2]));
		printf("trace_try_subject: %ld copies made, %u\n", checked, (unsigned)state);
		return 0;
	}
	if (argc != 2)
		return 2;
	int right;
	if (strcmp(argv[1], "copies") == 0)
		right = all_copies();
	else if (strcmp(argv[1], "4k") == 0)
		right = large_copies(MEMCPY);
	else
		return 2;
	printf("trace_try_subject: %ld copies checked, %s\n", checked, right ? "all right" : "one wrong");
	return right ? 0 : 1;
}
