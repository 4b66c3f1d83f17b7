/* The record a traced process keeps of its copies: a file in the tracer's
 * directory, mapped shared, so that its counts outlive the process however
 * it ends (a signal, even SIGKILL, included).  The preloaded library writes
 * it; copybench-trace reads every record once the program has ended.  C, so
 * that both the library (C) and the tracer (C++) include it. */
#ifndef COPYBENCH_TRACE_RECORD_H
#define COPYBENCH_TRACE_RECORD_H

#include <stdint.h>

/* Written last, once the header is complete: a record without it is skipped. */
#define TRACE_RECORD_MAGIC   0x3163657274626301ULL
/* Sizes below this are counted one by one; from it up, by power-of-two bucket. */
#define TRACE_EXACT_SIZES    8192
#define TRACE_FIRST_BUCKET   13 /* log2(TRACE_EXACT_SIZES) */
#define TRACE_SIZE_BUCKETS   64 /* bucket k holds sizes in [2^k, 2^(k+1)) */
#define TRACE_ALIGNMENT      64 /* addresses are counted modulo this */
/* Threads of one process that have a slot of their own; any more share the
 * slot after them, counted there with atomic adds. */
#define TRACE_SLOTS          64
#define TRACE_EXECUTABLE_MAX 3968

/* The functions counted, in the order of trace_function_names. */
enum trace_function {
	TRACE_MEMCPY,
	TRACE_MEMCPY_CHK,
	TRACE_MEMMOVE,
	TRACE_MEMMOVE_CHK,
	TRACE_MEMPCPY,
	TRACE_MEMPCPY_CHK,
	TRACE_MEMPCPY_INTERNAL,
	TRACE_FUNCTIONS
};
#define TRACE_FUNCTION_NAMES                                                                                           \
	{                                                                                                              \
		"memcpy", "__memcpy_chk", "memmove", "__memmove_chk", "mempcpy", "__mempcpy_chk", "__mempcpy"          \
	}

/* A memmove's two ranges: apart or overlapping, and which way a safe copy
 * runs (forward when the destination is below the source). */
enum trace_overlap {
	TRACE_DISJOINT_FORWARD,
	TRACE_DISJOINT_BACKWARD,
	TRACE_OVERLAPPING_FORWARD,
	TRACE_OVERLAPPING_BACKWARD,
	TRACE_SAME_ADDRESS,
	TRACE_OVERLAPS
};

/* Whether a process's CPU time was sampled, and if not, why. */
enum trace_sampling {
	TRACE_SAMPLING_ON = 1,
	TRACE_SAMPLING_TAKEN,     /* the program set the sampler's signal's disposition itself */
	TRACE_SAMPLING_INHERITED, /* no event, and SIGPROF was not at its default when the process started */
	TRACE_SAMPLING_NO_TIMER,  /* neither an event nor the profiling timer could be made */
};

/* What took a process's samples: the kernel's cpu-clock event, its SIGTRAP
 * in the thread the sample fell in, on all its CPU time or (where the kernel
 * lets this user see none of its own) on its user time only; or, where no
 * event could be made, the POSIX CPU-time timer, its SIGPROF checked only
 * at the kernel's tick. */
enum trace_sampler {
	TRACE_SAMPLER_NONE,
	TRACE_SAMPLER_CPU_CLOCK,
	TRACE_SAMPLER_USER_CPU_CLOCK,
	TRACE_SAMPLER_CPU_TIMER,
};

struct trace_function_counts {
	uint64_t bucket_bytes; /* of the sizes counted by bucket; the exact ones are size times calls */
	uint64_t overlap[TRACE_OVERLAPS];
	uint64_t exact_size[TRACE_EXACT_SIZES];
	uint64_t size_bucket[TRACE_SIZE_BUCKETS];
	uint64_t alignment[TRACE_ALIGNMENT][TRACE_ALIGNMENT]; /* [source % 64][destination % 64] */
};

enum trace_slot_state { TRACE_SLOT_UNUSED, TRACE_SLOT_IN_USE, TRACE_SLOT_RELEASED, TRACE_SLOT_SHARED };

struct trace_slot {
	uint64_t state; /* a trace_slot_state */
	uint64_t unused[7];
	struct trace_function_counts function[TRACE_FUNCTIONS];
};

struct trace_record_header {
	uint64_t magic;
	int64_t pid;
	int64_t parent_pid;
	uint64_t slots_taken; /* slots handed out, may pass TRACE_SLOTS */
	uint64_t threads;     /* threads that made a counted call */
	uint64_t exited;      /* 1 once the process ran its exit handlers */
	uint64_t sampling;    /* a trace_sampling */
	uint64_t sampler;     /* a trace_sampler */
	/* The sampler's signals, in any thread, and those that came while the
	 * thread was inside a forwarded call of each function. */
	uint64_t samples;
	uint64_t copy_samples[TRACE_FUNCTIONS];
	char executable[TRACE_EXECUTABLE_MAX];
};

/* The file: the header in its own pages, then the slots, the shared one last. */
#define TRACE_HEADER_BYTES 4096
#define TRACE_RECORD_BYTES (TRACE_HEADER_BYTES + (TRACE_SLOTS + 1) * sizeof(struct trace_slot))

/* What the tracer tells the library, in the traced program's environment. */
#define TRACE_ENV_DIR    "COPYBENCH_TRACE_DIR"
#define TRACE_ENV_SAMPLE "COPYBENCH_TRACE_SAMPLE" /* the sampling period, microseconds of CPU time */

#endif
