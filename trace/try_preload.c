/* The library copybench-trace --try preloads into the program: it stands in
 * for the functions the tracing library does (memcpy, memmove, mempcpy and
 * their fortified and internal names, record.h) and sends every call to
 * one way, named in the environment (try_settings.h): the C library's own
 * function for the arm "libc", else the sweep's own routine of that name,
 * linked here from the same sources.  Each way copies forward only, so a
 * memmove whose ranges overlap goes to the C library's memmove.  Under the
 * checking mode each call's result is compared with the C library's copy.
 *
 * Built with -fno-builtin and without loop-to-call patterns, so that no
 * code here turns into a call of the functions it stands in for. */
#define _GNU_SOURCE
#include "stand_in.h"
#include "try_extra_ways.h"
#include "try_settings.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

/* The ways' routines, hidden: calls from here go straight to them, and the
 * program cannot see them. */
#pragma GCC visibility push(hidden)
#include "functs.h"
#include "ways_table.h"
#define DECLARE_ROUTINE(routine) void *routine(void *dest, void *src, long long count);
COPYBENCH_ASM_ROUTINES(DECLARE_ROUTINE)
#undef DECLARE_ROUTINE
#pragma GCC visibility pop

typedef void *(*way_fn)(void *dest, void *src, long long count);

/* The process's choice, made once in the constructor: a preloaded library
 * has nowhere else to keep it.  way NULL: every call to the C library's
 * own function. */
static struct {
	way_fn way;
	const char *way_name;
	int check;
	const char *report;
	void *real[TRACE_FUNCTIONS];
} chosen;

#define THREAD_LOCAL __thread __attribute__((tls_model("initial-exec")))
static THREAD_LOCAL int thread_resolving;          /* dlsym may copy: those copies take the fallback */
static THREAD_LOCAL int thread_in_library;         /* copies made while checking go to the C library */
static THREAD_LOCAL unsigned char *thread_scratch; /* the checking mode's copy, grown as needed */
static THREAD_LOCAL size_t thread_scratch_bytes;

static void *libc_function(enum trace_function f);

/* The C runtime's rows in the table: its memcpy and memmove, each returning
 * dest + count as the routines do. */
static void *libc_memcpy(void *dest, void *src, long long count)
{
	((copy_fn)libc_function(TRACE_MEMCPY))(dest, src, (size_t)count);
	return (char *)dest + count;
}

static void *libc_memmove(void *dest, void *src, long long count)
{
	((copy_fn)libc_function(TRACE_MEMMOVE))(dest, src, (size_t)count);
	return (char *)dest + count;
}

struct way_row {
	const char *name;
	way_fn copy;
};

#define WAY_ROW(name, routine, ...) {#name, routine},
static const struct way_row way_rows[] = {COPYBENCH_WAYS(WAY_ROW)};
#undef WAY_ROW

/* For the moment before the C library's functions are known, and for
 * dlsym's own copies while they are looked up. */
static void fallback_move(void *dst, const void *src, size_t n)
{
	if ((uintptr_t)dst - (uintptr_t)src >= n) {
		__asm__ volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(n) : : "memory");
	} else if (n) {
		char *d = (char *)dst + n - 1;
		const char *s = (const char *)src + n - 1;
		__asm__ volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(n) : : "memory", "cc");
	}
}

static void *libc_function(enum trace_function f)
{
	void *fn = __atomic_load_n(&chosen.real[f], __ATOMIC_RELAXED);
	if (__builtin_expect(fn != NULL, 1) || thread_resolving)
		return fn;
	thread_resolving = 1;
	fn = dlsym(RTLD_NEXT, function_names[f]);
	__atomic_store_n(&chosen.real[f], fn, __ATOMIC_RELAXED);
	thread_resolving = 0;
	return fn;
}

static int is_move(enum trace_function f) { return f == TRACE_MEMMOVE || f == TRACE_MEMMOVE_CHK; }

static int is_mempcpy(enum trace_function f)
{
	return f == TRACE_MEMPCPY || f == TRACE_MEMPCPY_CHK || f == TRACE_MEMPCPY_INTERNAL;
}

static int overlapping(const void *dst, const void *src, size_t n)
{
	uintptr_t d = (uintptr_t)dst, s = (uintptr_t)src;
	return d != s && (d < s ? s - d : d - s) < n;
}

static void *result_of(enum trace_function f, void *dst, size_t n) { return is_mempcpy(f) ? (char *)dst + n : dst; }

/* The C library's own function for f, as the program would have called it. */
static void *forward(enum trace_function f, void *dst, const void *src, size_t n)
{
	copy_fn fn = (copy_fn)libc_function(f);
	if (__builtin_expect(fn != NULL, 1))
		return fn(dst, src, n);
	fallback_move(dst, src, n);
	return result_of(f, dst, n);
}

/* The first wrong call (or one that could not be checked), said once for
 * the whole run (the file is made only if none is there), and the process
 * ended. */
__attribute__((noreturn)) static void stop_checking(enum trace_function f, const void *dst, const void *src, size_t n,
						    const char *verdict, const char *what)
{
	char line[512];
	int length = snprintf(line, sizeof line,
			      "%s %s: %s of %zu bytes from source offset %u to destination offset %u "
			      "(address modulo 64): %s\n",
			      chosen.way_name, verdict, function_names[f], n, (unsigned)((uintptr_t)src % 64),
			      (unsigned)((uintptr_t)dst % 64), what);
	int fd = open(chosen.report, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd >= 0) {
		ssize_t written = write(fd, line, length > 0 && (size_t)length < sizeof line ? (size_t)length : 0);
		(void)written;
		close(fd);
	}
	_exit(TRY_WRONG_COPY_STATUS);
}

/* A buffer of at least n bytes for this thread, or NULL. */
static unsigned char *scratch(size_t n)
{
	if (n <= thread_scratch_bytes)
		return thread_scratch;
	if (thread_scratch)
		munmap(thread_scratch, thread_scratch_bytes);
	size_t bytes = (n + 65535) & ~(size_t)65535;
	void *map = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	thread_scratch = map == MAP_FAILED ? NULL : map;
	thread_scratch_bytes = map == MAP_FAILED ? 0 : bytes;
	return thread_scratch;
}

/* The way's copy, its bytes and its end compared with the C library's copy
 * of the same source made first into scratch. */
static void checked_copy(enum trace_function f, void *dst, const void *src, size_t n)
{
	thread_in_library = 1;
	unsigned char *expected = n ? scratch(n) : NULL;
	if (n && !expected)
		stop_checking(f, dst, src, n, "could not be checked", "no memory for the C library's copy");
	if (n)
		((copy_fn)libc_function(TRACE_MEMMOVE))(expected, src, n);
	void *end = chosen.way(dst, (void *)src, (long long)n);
	if (end != (char *)dst + n)
		stop_checking(f, dst, src, n, "copied wrong", "it returned a wrong end");
	if (n && memcmp(dst, expected, n) != 0) {
		size_t i = 0;
		while (((const unsigned char *)dst)[i] == expected[i])
			i++;
		char what[64];
		snprintf(what, sizeof what, "first wrong byte at %zu", i);
		stop_checking(f, dst, src, n, "copied wrong", what);
	}
	thread_in_library = 0;
}

static void *copy(enum trace_function f, void *dst, const void *src, size_t n)
{
	/* a memcpy of overlapping ranges has no right result to check */
	if (!chosen.way || thread_in_library || (is_move(f) && overlapping(dst, src, n)))
		return forward(f, dst, src, n);
	if (chosen.check && !overlapping(dst, src, n))
		checked_copy(f, dst, src, n);
	else
		chosen.way(dst, (void *)src, (long long)n);
	return result_of(f, dst, n);
}

static void *checked_size_copy(enum trace_function f, enum trace_function plain, void *dst, const void *src, size_t n,
			       size_t dst_size)
{
	if (!chosen.way || thread_in_library) {
		checked_copy_fn fn = (checked_copy_fn)libc_function(f);
		if (__builtin_expect(fn != NULL, 1))
			return fn(dst, src, n, dst_size);
	}
	if (n > dst_size)
		__chk_fail();
	return copy(plain, dst, src, n);
}

EXPORTED void *memcpy(void *dst, const void *src, size_t n) { return copy(TRACE_MEMCPY, dst, src, n); }

EXPORTED void *memmove(void *dst, const void *src, size_t n) { return copy(TRACE_MEMMOVE, dst, src, n); }

EXPORTED void *mempcpy(void *dst, const void *src, size_t n) { return copy(TRACE_MEMPCPY, dst, src, n); }

EXPORTED void *__mempcpy(void *dst, const void *src, size_t n) { return copy(TRACE_MEMPCPY_INTERNAL, dst, src, n); }

EXPORTED void *__memcpy_chk(void *dst, const void *src, size_t n, size_t dst_size)
{
	return checked_size_copy(TRACE_MEMCPY_CHK, TRACE_MEMCPY, dst, src, n, dst_size);
}

EXPORTED void *__memmove_chk(void *dst, const void *src, size_t n, size_t dst_size)
{
	return checked_size_copy(TRACE_MEMMOVE_CHK, TRACE_MEMMOVE, dst, src, n, dst_size);
}

EXPORTED void *__mempcpy_chk(void *dst, const void *src, size_t n, size_t dst_size)
{
	return checked_size_copy(TRACE_MEMPCPY_CHK, TRACE_MEMPCPY, dst, src, n, dst_size);
}

/* Before the program's own constructors and main: until then the C
 * library's functions do every copy. */
__attribute__((constructor)) static void choose_way(void)
{
	for (int f = 0; f < TRACE_FUNCTIONS; f++)
		libc_function((enum trace_function)f);
	const char *name = getenv(TRY_ENV_WAY);
	const char *check = getenv(TRY_ENV_CHECK);
	chosen.report = getenv(TRY_ENV_REPORT);
	chosen.check = check && strcmp(check, "1") == 0 && chosen.report;
	if (!name || strcmp(name, TRY_LIBC_ARM) == 0)
		return;
	for (size_t i = 0; i < sizeof way_rows / sizeof way_rows[0]; i++)
		if (strcmp(way_rows[i].name, name) == 0) {
			chosen.way_name = way_rows[i].name;
			chosen.way = way_rows[i].copy;
			return;
		}
	for (unsigned i = 0; i < try_extra_way_count; i++)
		if (strcmp(try_extra_ways[i].name, name) == 0) {
			chosen.way_name = try_extra_ways[i].name;
			chosen.way = try_extra_ways[i].copy;
			return;
		}
	/* The tracer names only ways of the table: another name is a setting
	 * gone wrong, never a reason to time the C library instead. */
	fprintf(stderr, "copybench-trace: the preloaded library has no way %s\n", name);
	_exit(TRY_WRONG_COPY_STATUS);
}
