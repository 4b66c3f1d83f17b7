/* The library copybench-trace preloads into the traced program: it stands
 * in for the C library's memcpy, memmove and mempcpy with their fortified
 * and internal names, counts each call into the process's record (see
 * record.h) and forwards it to the C library's own function.
 *
 * Built with -fno-builtin and without loop-to-call patterns, so that no
 * code here turns into a call of the functions it stands in for. */
#define _GNU_SOURCE
#include "record.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#define EXPORTED __attribute__((visibility("default")))

_Static_assert(sizeof(struct trace_record_header) <= TRACE_HEADER_BYTES, "the header fits its pages");

typedef void *(*copy_fn)(void *, const void *, size_t);
typedef void *(*checked_copy_fn)(void *, const void *, size_t, size_t);

void *__memcpy_chk(void *dst, const void *src, size_t n, size_t dst_size);
void *__memmove_chk(void *dst, const void *src, size_t n, size_t dst_size);
void *__mempcpy_chk(void *dst, const void *src, size_t n, size_t dst_size);
void *__mempcpy(void *dst, const void *src, size_t n);
void __chk_fail(void) __attribute__((noreturn));

static const char *const function_names[TRACE_FUNCTIONS] = TRACE_FUNCTION_NAMES;

/* The process's one trace: a preloaded library has nowhere else to keep it.
 * It is this process's alone; a forked child starts its own (pid tells). */
static struct {
	int lock;
	int disabled; /* not started by copybench-trace, or its record failed: forward only */
	pid_t pid;    /* whose record is mapped; 0 before the first */
	struct trace_record_header *header;
	struct trace_slot *slots;
	uint64_t sample_every;
	enum trace_clock clock;
	pthread_key_t slot_key; /* releases a thread's slot when it ends */
	int slot_key_made;
	void *real[TRACE_FUNCTIONS];
} process;

/* Initial-exec TLS: the library is loaded with the program, never by dlopen,
 * and this model costs one %fs-relative load per call. */
#define THREAD_LOCAL __thread __attribute__((tls_model("initial-exec")))
static THREAD_LOCAL struct trace_slot *thread_slot; /* NULL: take the slow path */
static THREAD_LOCAL struct trace_slot *thread_saved_slot;
static THREAD_LOCAL pid_t thread_saved_pid;
static THREAD_LOCAL int thread_in_library; /* calls the library itself makes are not counted */
static THREAD_LOCAL int thread_resolving;  /* dlsym may copy: those copies take the fallback */

/* Copies for the moment before the C library's functions are known (and
 * for dlsym's own copies while they are looked up). */
static void *copy_forward(void *dst, const void *src, size_t n)
{
	void *d = dst;
	__asm__ volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
	return dst;
}

static void *copy_backward(void *dst, const void *src, size_t n)
{
	if (n == 0)
		return dst;
	char *d = (char *)dst + n - 1;
	const char *s = (const char *)src + n - 1;
	__asm__ volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(n) : : "memory", "cc");
	return dst;
}

static void *move_fallback(void *dst, const void *src, size_t n)
{
	/* forward is safe unless the destination starts inside the source, above it */
	if ((uintptr_t)dst - (uintptr_t)src >= n)
		return copy_forward(dst, src, n);
	return copy_backward(dst, src, n);
}

static void resolve_real(void)
{
	if (thread_resolving)
		return;
	thread_resolving = 1;
	for (int f = 0; f < TRACE_FUNCTIONS; f++)
		if (!__atomic_load_n(&process.real[f], __ATOMIC_RELAXED))
			__atomic_store_n(&process.real[f], dlsym(RTLD_NEXT, function_names[f]), __ATOMIC_RELAXED);
	thread_resolving = 0;
}

static void *real_function(enum trace_function f)
{
	void *fn = __atomic_load_n(&process.real[f], __ATOMIC_RELAXED);
	if (__builtin_expect(fn != NULL, 1))
		return fn;
	resolve_real();
	return __atomic_load_n(&process.real[f], __ATOMIC_RELAXED);
}

/* The cycle counter where it ticks at one rate on every CPU whatever the
 * power state (invariant TSC, which the tracer checks before choosing it):
 * two reads cost a few dozen cycles, where clock_gettime costs more than
 * the small copies it would time; else CLOCK_MONOTONIC in nanoseconds.  The
 * fences keep the copy from overlapping what runs before and after it. */
static inline uint64_t ticks_begin(void)
{
	if (process.clock == TRACE_CLOCK_RDTSC) {
		__builtin_ia32_lfence();
		return __builtin_ia32_rdtsc();
	}
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static inline uint64_t ticks_end(void)
{
	if (process.clock == TRACE_CLOCK_RDTSC) {
		unsigned int cpu;
		uint64_t t = __builtin_ia32_rdtscp(&cpu);
		__builtin_ia32_lfence();
		return t;
	}
	return ticks_begin();
}

static uint64_t next_random(struct trace_slot *slot)
{
	uint64_t x = slot->random;
	x ^= x << 13;
	x ^= x >> 7;
	x ^= x << 17;
	slot->random = x;
	return x;
}

/* One call in sample_every on average, at random intervals (1 to
 * 2 * sample_every - 1), so that a program's own period cannot line up with
 * the sampling's. */
static uint64_t next_countdown(struct trace_slot *slot)
{
	return 1 + next_random(slot) % (2 * process.sample_every - 1);
}

static void lock_process(void)
{
	while (__atomic_test_and_set(&process.lock, __ATOMIC_ACQUIRE))
		sched_yield();
}

static void unlock_process(void) { __atomic_clear(&process.lock, __ATOMIC_RELEASE); }

static uint64_t least_timer_overhead(void)
{
	uint64_t least = UINT64_MAX;
	for (int i = 0; i < 64; i++) {
		uint64_t start = ticks_begin();
		uint64_t took = ticks_end() - start;
		least = took < least ? took : least;
	}
	return least;
}

static int read_settings(void)
{
	const char *sample = getenv(TRACE_ENV_SAMPLE);
	const char *clock = getenv(TRACE_ENV_CLOCK);
	if (!sample || !clock)
		return 0;
	char *end;
	process.sample_every = strtoull(sample, &end, 10);
	if (*end || process.sample_every == 0)
		return 0;
	if (strcmp(clock, "rdtsc") == 0)
		process.clock = TRACE_CLOCK_RDTSC;
	else if (strcmp(clock, "monotonic") == 0)
		process.clock = TRACE_CLOCK_MONOTONIC;
	else
		return 0;
	return 1;
}

/* Maps a new record for this process, in place of its parent's after fork. */
static void start_record(pid_t pid)
{
	if (process.header) {
		munmap(process.header, TRACE_RECORD_BYTES);
		process.header = NULL;
		process.slots = NULL;
		if (process.slot_key_made)
			pthread_setspecific(process.slot_key, NULL);
	}
	process.pid = pid;
	const char *dir = getenv(TRACE_ENV_DIR);
	char path[4096];
	if (!dir || !read_settings() ||
	    snprintf(path, sizeof path, "%s/%ld.XXXXXX", dir, (long)pid) >= (int)sizeof path) {
		__atomic_store_n(&process.disabled, 1, __ATOMIC_RELAXED);
		return;
	}
	int fd = mkostemp(path, O_CLOEXEC);
	void *map = MAP_FAILED;
	if (fd >= 0) {
		if (ftruncate(fd, (off_t)TRACE_RECORD_BYTES) == 0)
			map = mmap(NULL, TRACE_RECORD_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		close(fd);
	}
	if (map == MAP_FAILED) {
		__atomic_store_n(&process.disabled, 1, __ATOMIC_RELAXED);
		return;
	}
	struct trace_record_header *header = map;
	header->pid = pid;
	header->parent_pid = getppid();
	header->clock = process.clock;
	header->timer_overhead_ticks = least_timer_overhead();
	ssize_t length = readlink("/proc/self/exe", header->executable, sizeof header->executable - 1);
	header->executable[length > 0 ? length : 0] = '\0';
	process.slots = (struct trace_slot *)((char *)map + TRACE_HEADER_BYTES);
	process.slots[TRACE_SLOTS].state = TRACE_SLOT_SHARED;
	process.header = header;
	__atomic_store_n(&header->magic, TRACE_RECORD_MAGIC, __ATOMIC_RELEASE);
}

static void release_slot(void *p)
{
	struct trace_slot *slot = p;
	if (process.pid != getpid() || slot < process.slots || slot >= process.slots + TRACE_SLOTS)
		return;
	thread_slot = NULL;
	thread_saved_slot = NULL;
	__atomic_store_n(&slot->state, TRACE_SLOT_RELEASED, __ATOMIC_RELEASE);
}

/* A slot no running thread holds: one an ended thread released (its counts
 * add up with the new thread's, as every slot is summed), or a fresh one, or
 * the shared one when all are taken. */
static struct trace_slot *take_slot(uint64_t seed)
{
	struct trace_record_header *header = process.header;
	if (!header || !process.slots)
		return NULL;
	uint64_t taken = __atomic_load_n(&header->slots_taken, __ATOMIC_ACQUIRE);
	struct trace_slot *slot = NULL;
	for (uint64_t i = 0; i < taken && i < TRACE_SLOTS && !slot; i++) {
		uint64_t released = TRACE_SLOT_RELEASED;
		if (__atomic_compare_exchange_n(&process.slots[i].state, &released, TRACE_SLOT_IN_USE, 0,
						__ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			slot = &process.slots[i];
	}
	if (!slot) {
		uint64_t i = __atomic_fetch_add(&header->slots_taken, 1, __ATOMIC_ACQ_REL);
		if (i >= TRACE_SLOTS)
			return &process.slots[TRACE_SLOTS];
		slot = &process.slots[i];
		__atomic_store_n(&slot->state, TRACE_SLOT_IN_USE, __ATOMIC_RELEASE);
	}
	slot->random = seed | 1;
	slot->countdown = next_countdown(slot);
	if (!process.slot_key_made)
		process.slot_key_made = pthread_key_create(&process.slot_key, release_slot) == 0;
	if (process.slot_key_made)
		pthread_setspecific(process.slot_key, slot);
	return slot;
}

/* The first call of a thread, or its first since a fork. */
static struct trace_slot *slow_slot(void)
{
	if (thread_in_library || __atomic_load_n(&process.disabled, __ATOMIC_RELAXED))
		return NULL;
	thread_in_library = 1;
	resolve_real();
	lock_process();
	pid_t pid = getpid();
	if (process.pid != pid)
		start_record(pid);
	struct trace_slot *slot = NULL;
	if (process.header) {
		if (thread_saved_slot && thread_saved_pid == pid) {
			slot = thread_saved_slot;
		} else {
			slot = take_slot(__builtin_ia32_rdtsc() ^ ((uint64_t)pid << 32) ^ (uintptr_t)&thread_slot);
			__atomic_fetch_add(&process.header->threads, 1, __ATOMIC_RELAXED);
			thread_saved_slot = slot;
			thread_saved_pid = pid;
		}
	}
	unlock_process();
	thread_slot = slot;
	thread_in_library = 0;
	return slot;
}

/* A thread's own slot is written by it alone: plain relaxed stores, no lost
 * update and no locked instruction; the shared slot needs atomic adds. */
static inline void add(uint64_t *counter, uint64_t value, int shared)
{
	if (shared)
		__atomic_fetch_add(counter, value, __ATOMIC_RELAXED);
	else
		__atomic_store_n(counter, __atomic_load_n(counter, __ATOMIC_RELAXED) + value, __ATOMIC_RELAXED);
}

static inline struct trace_slot *count(enum trace_function f, const void *dst, const void *src, size_t n)
{
	struct trace_slot *slot = thread_slot;
	if (__builtin_expect(slot == NULL, 0)) {
		slot = slow_slot();
		if (!slot)
			return NULL;
	}
	int shared = slot->state == TRACE_SLOT_SHARED;
	struct trace_function_counts *c = &slot->function[f];
	add(n < TRACE_EXACT_SIZES ? &c->exact_size[n] : &c->size_bucket[63 - __builtin_clzll(n)], 1, shared);
	add(&c->alignment[(uintptr_t)src % TRACE_ALIGNMENT][(uintptr_t)dst % TRACE_ALIGNMENT], 1, shared);
	add(&c->bytes, n, shared);
	return slot;
}

static inline void count_overlap(struct trace_slot *slot, enum trace_function f, const void *dst, const void *src,
				 size_t n)
{
	uintptr_t d = (uintptr_t)dst, s = (uintptr_t)src;
	enum trace_overlap o;
	if (d == s)
		o = TRACE_SAME_ADDRESS;
	else if (d < s)
		o = d + n > s ? TRACE_OVERLAPPING_FORWARD : TRACE_DISJOINT_FORWARD;
	else
		o = s + n > d ? TRACE_OVERLAPPING_BACKWARD : TRACE_DISJOINT_BACKWARD;
	add(&slot->function[f].overlap[o], 1, slot->state == TRACE_SLOT_SHARED);
}

static inline int sample_due(struct trace_slot *slot)
{
	if (slot->state == TRACE_SLOT_SHARED)
		return __atomic_add_fetch(&slot->countdown, 1, __ATOMIC_RELAXED) % process.sample_every == 0;
	uint64_t left = slot->countdown - 1;
	if (__builtin_expect(left != 0, 1)) {
		__atomic_store_n(&slot->countdown, left, __ATOMIC_RELAXED);
		return 0;
	}
	__atomic_store_n(&slot->countdown, next_countdown(slot), __ATOMIC_RELAXED);
	return 1;
}

static void count_sample(struct trace_slot *slot, enum trace_function f, uint64_t start)
{
	uint64_t took = ticks_end() - start;
	int shared = slot->state == TRACE_SLOT_SHARED;
	add(&slot->function[f].sampled_calls, 1, shared);
	add(&slot->function[f].sampled_ticks, took, shared);
}

static void check_size(size_t n, size_t dst_size)
{
	if (n > dst_size)
		__chk_fail();
}

static void *forward_copy(enum trace_function f, void *dst, const void *src, size_t n)
{
	copy_fn fn = (copy_fn)real_function(f);
	if (__builtin_expect(fn != NULL, 1))
		return fn(dst, src, n);
	if (f == TRACE_MEMMOVE)
		return move_fallback(dst, src, n);
	copy_forward(dst, src, n);
	return f == TRACE_MEMCPY ? dst : (char *)dst + n;
}

static void *forward_checked_copy(enum trace_function f, void *dst, const void *src, size_t n, size_t dst_size)
{
	checked_copy_fn fn = (checked_copy_fn)real_function(f);
	if (__builtin_expect(fn != NULL, 1))
		return fn(dst, src, n, dst_size);
	check_size(n, dst_size);
	return forward_copy(f == TRACE_MEMCPY_CHK    ? TRACE_MEMCPY
			    : f == TRACE_MEMMOVE_CHK ? TRACE_MEMMOVE
						     : TRACE_MEMPCPY,
			    dst, src, n);
}

/* Each stand-in: count, then forward, timing one call in sample_every. */
#define TRACED(f, forwarded, counted_overlap)                                                                          \
	struct trace_slot *slot = count(f, dst, src, n);                                                               \
	if ((counted_overlap) && slot)                                                                                 \
		count_overlap(slot, f, dst, src, n);                                                                   \
	if (__builtin_expect(slot == NULL || !sample_due(slot), 1))                                                    \
		return forwarded;                                                                                      \
	uint64_t start = ticks_begin();                                                                                \
	void *result = forwarded;                                                                                      \
	count_sample(slot, f, start);                                                                                  \
	return result

EXPORTED void *memcpy(void *dst, const void *src, size_t n)
{
	TRACED(TRACE_MEMCPY, forward_copy(TRACE_MEMCPY, dst, src, n), 0);
}

EXPORTED void *memmove(void *dst, const void *src, size_t n)
{
	TRACED(TRACE_MEMMOVE, forward_copy(TRACE_MEMMOVE, dst, src, n), 1);
}

EXPORTED void *mempcpy(void *dst, const void *src, size_t n)
{
	TRACED(TRACE_MEMPCPY, forward_copy(TRACE_MEMPCPY, dst, src, n), 0);
}

EXPORTED void *__mempcpy(void *dst, const void *src, size_t n)
{
	TRACED(TRACE_MEMPCPY_INTERNAL, forward_copy(TRACE_MEMPCPY_INTERNAL, dst, src, n), 0);
}

EXPORTED void *__memcpy_chk(void *dst, const void *src, size_t n, size_t dst_size)
{
	TRACED(TRACE_MEMCPY_CHK, forward_checked_copy(TRACE_MEMCPY_CHK, dst, src, n, dst_size), 0);
}

EXPORTED void *__memmove_chk(void *dst, const void *src, size_t n, size_t dst_size)
{
	TRACED(TRACE_MEMMOVE_CHK, forward_checked_copy(TRACE_MEMMOVE_CHK, dst, src, n, dst_size), 1);
}

EXPORTED void *__mempcpy_chk(void *dst, const void *src, size_t n, size_t dst_size)
{
	TRACED(TRACE_MEMPCPY_CHK, forward_checked_copy(TRACE_MEMPCPY_CHK, dst, src, n, dst_size), 0);
}

/* Around fork: no other thread may hold the lock the child inherits, and the
 * copies fork itself makes are not counted; the child's first call then
 * finds another pid and starts its own record. */
static void before_fork(void)
{
	thread_in_library = 1;
	lock_process();
	thread_slot = NULL;
}

static void after_fork(void)
{
	unlock_process();
	thread_in_library = 0;
}

__attribute__((constructor)) static void start_trace(void)
{
	pthread_atfork(before_fork, after_fork, after_fork);
	/* the main thread's slot now, so that the record is there even if the
	 * program never copies */
	slow_slot();
}

__attribute__((destructor)) static void end_trace(void)
{
	if (process.header && process.pid == getpid())
		__atomic_store_n(&process.header->exited, 1, __ATOMIC_RELEASE);
}
