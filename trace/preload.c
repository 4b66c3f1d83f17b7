/* The library copybench-trace preloads into the traced program: it stands
 * in for the C library's memcpy, memmove and mempcpy with their fortified
 * and internal names, counts each call into the process's record (see
 * record.h) and forwards it to the C library's own function.  The kernel's
 * cpu-clock event (or, where none can be made, a profiling timer) on the
 * process's CPU time samples, in whichever thread ran, whether that thread
 * was inside a forwarded call: the share of CPU time copying.
 *
 * Built with -fno-builtin and without loop-to-call patterns, so that no
 * code here turns into a call of the functions it stands in for. */
#define _GNU_SOURCE
#include "stand_in.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <time.h>
#include <unistd.h>

_Static_assert(sizeof(struct trace_record_header) <= TRACE_HEADER_BYTES, "the header fits its pages");

/* The process's one trace: a preloaded library has nowhere else to keep it.
 * It is this process's alone; a forked child starts its own (pid tells). */
static struct {
	int lock;
	int disabled; /* not started by copybench-trace, or its record failed: forward only */
	pid_t pid;    /* whose record is mapped; 0 before the first */
	struct trace_record_header *header;
	struct trace_slot *slots;
	pthread_key_t slot_key; /* releases a thread's slot when it ends */
	int slot_key_made;
	void *real[TRACE_FUNCTIONS];
	int sampling;                   /* 1 while this process's sampler runs and its signal is the library's */
	int sampler;                    /* a trace_sampler: which one, and so which signal */
	int event_fd;                   /* the cpu-clock event, this pid's; -1 for none */
	uint64_t event_id;              /* the kernel's id of it, to tell it from a descriptor the program reused */
	timer_t timer;                  /* or the profiling timer, this pid's */
	long period_us;                 /* the period, in microseconds of the process's CPU time */
	uintptr_t code_start, code_end; /* the library's own instructions */
	int (*real_sigaction)(int, const struct sigaction *, struct sigaction *);
	sighandler_t (*real_signal)(int, sighandler_t);
} process;

/* Initial-exec TLS: the library is loaded with the program, never by dlopen,
 * and this model costs one %fs-relative load per call. */
#define THREAD_LOCAL __thread __attribute__((tls_model("initial-exec")))
/* What the stand-ins read and write on every call, together: one address
 * to find.  copying holds, four bits a function, the calls of each the
 * thread is inside (more than one only when a signal handler copied
 * within a copy): what the profiling timer's signal reads.  volatile, as
 * the handler reads it between any two instructions. */
static THREAD_LOCAL struct {
	struct trace_slot *slot; /* its own; NULL: take the slow path */
	volatile uint32_t copying;
} thread;
static THREAD_LOCAL struct trace_slot *thread_shared_slot; /* once a thread has none of its own */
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

static void lock_process(void)
{
	while (__atomic_test_and_set(&process.lock, __ATOMIC_ACQUIRE))
		sched_yield();
}

static void unlock_process(void) { __atomic_clear(&process.lock, __ATOMIC_RELEASE); }

static int read_settings(void)
{
	const char *sample = getenv(TRACE_ENV_SAMPLE);
	if (!sample)
		return 0;
	char *end;
	process.period_us = strtol(sample, &end, 10);
	return !*end && process.period_us > 0;
}

/* The kernel's TRAP_PERF fields, which glibc's siginfo_t does not name:
 * where <asm-generic/siginfo.h> puts them, in the union right after si_addr
 * that si_addr_lsb begins. */
#ifndef TRAP_PERF
#define TRAP_PERF 6
#endif
#ifndef TRAP_PERF_FLAG_ASYNC
#define TRAP_PERF_FLAG_ASYNC 1u
#endif
struct perf_trap {
	unsigned long data; /* the event's sig_data */
	uint32_t type;
	uint32_t flags;
} __attribute__((may_alias));

static const struct perf_trap *perf_trap_of(const siginfo_t *info)
{
	return (const struct perf_trap *)((const char *)info + offsetof(siginfo_t, si_addr) + sizeof(void *));
}

static int sampler_signal(int sampler) { return sampler == TRACE_SAMPLER_CPU_TIMER ? SIGPROF : SIGTRAP; }

/* Whether the library's sampler sent it: its event's or timer's mark. */
static int sent_by_sampler(int sig, const siginfo_t *info)
{
	if (sig == SIGPROF)
		return info->si_code == SI_TIMER && info->si_value.sival_ptr == &process;
	return info->si_code == TRAP_PERF && perf_trap_of(info)->data == (uintptr_t)&process;
}

/* A signal as it would have gone without the library: the default ends
 * the process, which a SIGTRAP or SIGPROF the sampler did not send must. */
static void pass_on(int sig)
{
	struct sigaction dfl = {.sa_handler = SIG_DFL};
	process.real_sigaction(sig, &dfl, NULL);
	raise(sig); /* delivered once the handler returns and unblocks it */
}

/* The sampler's signal, in the thread whose CPU time ran out the period:
 * a sample, in a copy or not.  One that stopped the thread in the
 * library's own instructions (counting, marking, forwarding) is the
 * tracer's time, which the untraced program would not have spent: left out
 * of the share's every count.  So is an event's that came late, queued
 * while the thread blocked it: what that thread did at the sample is gone.
 * Only atomic adds to the mapped record, so async-signal-safe; errno as it
 * was. */
static void on_sample(int sig, siginfo_t *info, void *context)
{
	int saved = errno;
	struct trace_record_header *header = __atomic_load_n(&process.header, __ATOMIC_RELAXED);
	uintptr_t pc = (uintptr_t)((ucontext_t *)context)->uc_mcontext.gregs[REG_RIP];
	if (!sent_by_sampler(sig, info))
		pass_on(sig);
	else if (header && (pc < process.code_start || pc >= process.code_end) &&
		 !(sig == SIGTRAP && (perf_trap_of(info)->flags & TRAP_PERF_FLAG_ASYNC))) {
		uint32_t copying = thread.copying;
		__atomic_fetch_add(&header->samples, 1, __ATOMIC_RELAXED);
		if (copying) /* the first function with a call in progress */
			__atomic_fetch_add(&header->copy_samples[__builtin_ctz(copying) / 4], 1, __ATOMIC_RELAXED);
	}
	errno = saved;
}

/* The library's executable segment, from its own program headers (its ELF
 * header at the start of its first segment, which a shared library links
 * at address 0). */
extern const Elf64_Ehdr __ehdr_start;

static void find_own_code(void)
{
	const Elf64_Phdr *ph = (const Elf64_Phdr *)((const char *)&__ehdr_start + __ehdr_start.e_phoff);
	uintptr_t base = (uintptr_t)&__ehdr_start;
	for (int i = 0; i < __ehdr_start.e_phnum; i++)
		if (ph[i].p_type == PT_LOAD && (ph[i].p_flags & PF_X)) {
			process.code_start = base + ph[i].p_vaddr;
			process.code_end = process.code_start + ph[i].p_memsz;
		}
}

static void resolve_signal_functions(void)
{
	if (!process.real_sigaction)
		process.real_sigaction = dlsym(RTLD_NEXT, "sigaction");
	if (!process.real_signal)
		process.real_signal = dlsym(RTLD_NEXT, "signal");
}

/* Installs the sampler's handler for sig where the process left sig at its
 * default (after fork the handler is already the library's own). */
static int take_signal(int sig)
{
	struct sigaction before;
	if (process.real_sigaction(sig, NULL, &before) != 0)
		return 0;
	if (!((before.sa_flags & SA_SIGINFO) && before.sa_sigaction == on_sample) && before.sa_handler != SIG_DFL)
		return 0;
	/* SA_RESTART, so that no system call of the program fails for it */
	struct sigaction act = {.sa_sigaction = on_sample, .sa_flags = SA_SIGINFO | SA_RESTART};
	sigemptyset(&act.sa_mask);
	return process.real_sigaction(sig, &act, NULL) == 0;
}

static void give_back_signal(int sig)
{
	struct sigaction dfl = {.sa_handler = SIG_DFL};
	process.real_sigaction(sig, &dfl, NULL);
}

/* Linux 5.18 on queues an event's SIGTRAP to a thread that blocks it; from
 * 5.13 to 5.17 it forces it through, and a blocked thread would end the
 * program. */
static int event_signal_safe(void)
{
	struct utsname u;
	int major = 0, minor = 0;
	return uname(&u) == 0 && sscanf(u.release, "%d.%d", &major, &minor) == 2 &&
	       (major > 5 || (major == 5 && minor >= 18));
}

/* The kernel's cpu-clock event on the calling thread and the threads it
 * starts (not a forked child, not across exec: each process starts its
 * own), an hrtimer that runs out every period of the thread's CPU time,
 * not only at the tick, its SIGTRAP to that thread.  Kernel time counts as
 * the untraced program's too (a copy's page faults); where this user may
 * not see the kernel's part, the user time alone is sampled. */
static int start_cpu_clock(void)
{
	if (!event_signal_safe() || !take_signal(SIGTRAP))
		return 0;
	struct perf_event_attr attr = {.type = PERF_TYPE_SOFTWARE,
				       .size = sizeof attr,
				       .config = PERF_COUNT_SW_CPU_CLOCK,
				       .sample_period = (uint64_t)process.period_us * 1000,
				       .inherit = 1,
				       .inherit_thread = 1,
				       .remove_on_exec = 1,
				       .sigtrap = 1,
				       .exclude_hv = 1,
				       .sig_data = (uintptr_t)&process};
	int fd = (int)syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
	process.sampler = TRACE_SAMPLER_CPU_CLOCK;
	if (fd < 0) {
		attr.exclude_kernel = 1;
		fd = (int)syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
		process.sampler = TRACE_SAMPLER_USER_CPU_CLOCK;
	}
	if (fd < 0) {
		give_back_signal(SIGTRAP);
		return 0;
	}
	/* out of the low numbers a program or a shell's redirection (dup2 onto
	 * 3 to 9) may take over, which would close it and end the sampling */
	int high = fcntl(fd, F_DUPFD_CLOEXEC, 256);
	if (high >= 0) {
		close(fd);
		fd = high;
	}
	process.event_fd = fd;
	if (ioctl(fd, PERF_EVENT_IOC_ID, &process.event_id) != 0)
		process.event_id = 0;
	return 1;
}

/* Whether event_fd is still the event: a program that closed every
 * descriptor may since have opened one of its own with that number, which
 * no ioctl or close of the library's may touch. */
static int event_ours(void)
{
	char link[64];
	char path[32] = "/proc/self/fd/";
	char digits[12];
	uint64_t id = 0;
	if (process.event_fd < 0 || process.event_id == 0)
		return 0;
	/* by hand: a forked child of a threaded program may call only what is
	 * async-signal-safe, which snprintf is not */
	size_t d = 0, at = strlen(path);
	for (int v = process.event_fd; d == 0 || v; v /= 10)
		digits[d++] = (char)('0' + v % 10);
	while (d)
		path[at++] = digits[--d];
	path[at] = '\0';
	ssize_t n = readlink(path, link, sizeof link - 1);
	if (n <= 0)
		return 0;
	link[n] = '\0';
	return strcmp(link, "anon_inode:[perf_event]") == 0 && ioctl(process.event_fd, PERF_EVENT_IOC_ID, &id) == 0 &&
	       id == process.event_id;
}

/* The event's descriptor closed, where it is still the event's. */
static void close_event(void)
{
	if (event_ours())
		close(process.event_fd);
	process.event_fd = -1;
}

/* A timer on the CPU time of all the process's threads, its signal sent to
 * the thread that ran when it expired (Linux 6.3 on; before, to the main
 * thread where it can take it), but checked only at the kernel's tick.  A
 * timer_create timer is neither inherited by a forked child nor kept
 * across exec, so each process starts its own. */
static int start_cpu_timer(void)
{
	struct sigevent event = {.sigev_notify = SIGEV_SIGNAL, .sigev_signo = SIGPROF};
	event.sigev_value.sival_ptr = &process;
	long us = process.period_us;
	struct itimerspec every = {{us / 1000000, us % 1000000 * 1000}, {us / 1000000, us % 1000000 * 1000}};
	if (timer_create(CLOCK_PROCESS_CPUTIME_ID, &event, &process.timer) != 0) {
		give_back_signal(SIGPROF);
		return 0;
	}
	if (timer_settime(process.timer, 0, &every, NULL) != 0) {
		timer_delete(process.timer);
		give_back_signal(SIGPROF);
		return 0;
	}
	process.sampler = TRACE_SAMPLER_CPU_TIMER;
	return 1;
}

/* The cpu-clock event where the kernel gives one, else the timer. */
static void start_sampling(struct trace_record_header *header)
{
	/* a forked child that kept its parent's event's descriptor */
	if (process.sampling && process.sampler != TRACE_SAMPLER_CPU_TIMER)
		close_event();
	process.sampling = 0;
	process.sampler = TRACE_SAMPLER_NONE;
	resolve_signal_functions();
	find_own_code();
	if (!process.real_sigaction) {
		header->sampling = TRACE_SAMPLING_NO_TIMER;
		return;
	}
	if (!start_cpu_clock()) {
		if (!take_signal(SIGPROF)) {
			header->sampling = TRACE_SAMPLING_INHERITED;
			return;
		}
		if (!start_cpu_timer()) {
			header->sampling = TRACE_SAMPLING_NO_TIMER;
			return;
		}
	}
	process.sampling = 1;
	header->sampler = (uint64_t)process.sampler;
	header->sampling = TRACE_SAMPLING_ON;
}

/* The sampler's signals still pending with this thread, once it sends no
 * more, taken; another's is raised again, for the program. */
static void drop_pending(int sig)
{
	sigset_t own;
	sigemptyset(&own);
	sigaddset(&own, sig);
	struct timespec now = {0, 0};
	siginfo_t info;
	while (sigtimedwait(&own, &info, &now) == sig)
		if (!sent_by_sampler(sig, &info)) {
			raise(sig);
			break;
		}
}

static void block_signal(int sig, sigset_t *before)
{
	sigset_t own;
	sigemptyset(&own);
	sigaddset(&own, sig);
	pthread_sigmask(SIG_BLOCK, &own, before);
}

/* The program sets the sampler's signal's disposition: the signal is its
 * own from here on.  The event or timer goes first, and any of its signals
 * still pending with this thread, so that none reaches the program's
 * handler. */
static void stop_sampling(void)
{
	int sig = sampler_signal(process.sampler);
	sigset_t before;
	block_signal(sig, &before);
	if (sig == SIGPROF) {
		timer_delete(process.timer);
	} else {
		/* disabled for every holder: a forked child's copy of the
		 * descriptor would keep it sending */
		if (event_ours())
			ioctl(process.event_fd, PERF_EVENT_IOC_DISABLE, 0);
		close_event();
	}
	drop_pending(sig);
	give_back_signal(sig);
	pthread_sigmask(SIG_SETMASK, &before, NULL);
	process.sampling = 0;
	if (process.header)
		__atomic_store_n(&process.header->sampling, TRACE_SAMPLING_TAKEN, __ATOMIC_RELAXED);
}

/* Whether sig is the library's sampler's in this process, so that the
 * program's own use of it stops the sampling and it never sees the
 * library's handler. */
static int sampled_with(int sig)
{
	return process.sampling && process.pid == getpid() && sig == sampler_signal(process.sampler);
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
	ssize_t length = readlink("/proc/self/exe", header->executable, sizeof header->executable - 1);
	header->executable[length > 0 ? length : 0] = '\0';
	process.slots = (struct trace_slot *)((char *)map + TRACE_HEADER_BYTES);
	process.slots[TRACE_SLOTS].state = TRACE_SLOT_SHARED;
	process.header = header;
	start_sampling(header);
	__atomic_store_n(&header->magic, TRACE_RECORD_MAGIC, __ATOMIC_RELEASE);
}

static void release_slot(void *p)
{
	struct trace_slot *slot = p;
	if (process.pid != getpid() || slot < process.slots || slot >= process.slots + TRACE_SLOTS)
		return;
	thread.slot = NULL;
	thread_saved_slot = NULL;
	__atomic_store_n(&slot->state, TRACE_SLOT_RELEASED, __ATOMIC_RELEASE);
}

/* A slot no running thread holds: one an ended thread released (its counts
 * add up with the new thread's, as every slot is summed), or a fresh one, or
 * the shared one when all are taken. */
static struct trace_slot *take_slot(void)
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
	if (!process.slot_key_made)
		process.slot_key_made = pthread_key_create(&process.slot_key, release_slot) == 0;
	if (process.slot_key_made)
		pthread_setspecific(process.slot_key, slot);
	return slot;
}

/* The first call of a thread, or its first since a fork: its own slot
 * (or, past those, the shared one) for the calls after. */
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
			slot = take_slot();
			__atomic_fetch_add(&process.header->threads, 1, __ATOMIC_RELAXED);
			thread_saved_slot = slot;
			thread_saved_pid = pid;
		}
	}
	unlock_process();
	if (slot && slot->state == TRACE_SLOT_SHARED)
		thread_shared_slot = slot;
	else
		thread.slot = slot;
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

static inline uint32_t copying_mark(enum trace_function f) { return 1u << (4 * f); }

static inline int moves(enum trace_function f) { return f == TRACE_MEMMOVE || f == TRACE_MEMMOVE_CHK; }

static inline int checked(enum trace_function f)
{
	return f == TRACE_MEMCPY_CHK || f == TRACE_MEMMOVE_CHK || f == TRACE_MEMPCPY_CHK;
}

static inline enum trace_overlap overlap_of(const void *dst, const void *src, size_t n)
{
	uintptr_t d = (uintptr_t)dst, s = (uintptr_t)src;
	if (d == s)
		return TRACE_SAME_ADDRESS;
	if (d < s)
		return d + n > s ? TRACE_OVERLAPPING_FORWARD : TRACE_DISJOINT_FORWARD;
	return s + n > d ? TRACE_OVERLAPPING_BACKWARD : TRACE_DISJOINT_BACKWARD;
}

static inline void count(struct trace_slot *slot, int shared, enum trace_function f, const void *dst, const void *src,
			 size_t n)
{
	struct trace_function_counts *c = &slot->function[f];
	if (__builtin_expect(n < TRACE_EXACT_SIZES, 1)) {
		add(&c->exact_size[n], 1, shared);
	} else {
		add(&c->size_bucket[63 - __builtin_clzll(n)], 1, shared);
		add(&c->bucket_bytes, n, shared);
	}
	add(&c->alignment[(uintptr_t)src % TRACE_ALIGNMENT][(uintptr_t)dst % TRACE_ALIGNMENT], 1, shared);
	if (moves(f))
		add(&c->overlap[overlap_of(dst, src, n)], 1, shared);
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

/* The calls the inlined path leaves: a thread's first, one of a thread
 * past the slots of their own, a size past the exact table, a call before
 * the C library's function is known.  Kept out of line, so that the
 * stand-ins stay short. */
static __attribute__((noinline)) void *copy_slowly(enum trace_function f, void *dst, const void *src, size_t n,
						   size_t dst_size)
{
	/* the library's own copies (a compiler's struct initialisers) reach no
	 * other library: under --try the next one would send them to the way */
	if (thread_in_library) {
		move_fallback(dst, src, n);
		return f == TRACE_MEMPCPY || f == TRACE_MEMPCPY_CHK || f == TRACE_MEMPCPY_INTERNAL ? (char *)dst + n
												   : dst;
	}
	struct trace_slot *slot = thread.slot ? thread.slot : thread_shared_slot ? thread_shared_slot : slow_slot();
	if (slot)
		count(slot, slot->state == TRACE_SLOT_SHARED, f, dst, src, n);
	thread.copying += copying_mark(f);
	void *result = checked(f) ? forward_checked_copy(f, dst, src, n, dst_size) : forward_copy(f, dst, src, n);
	thread.copying -= copying_mark(f);
	return result;
}

/* Each stand-in: count in the thread's own slot, then forward with the
 * thread marked as inside a call of the function. */
static inline __attribute__((always_inline)) void *traced(enum trace_function f, void *dst, const void *src, size_t n,
							  size_t dst_size)
{
	struct trace_slot *slot = thread.slot;
	void *fn = __atomic_load_n(&process.real[f], __ATOMIC_RELAXED);
	if (__builtin_expect(slot == NULL || fn == NULL || n >= TRACE_EXACT_SIZES, 0))
		return copy_slowly(f, dst, src, n, dst_size);
	count(slot, 0, f, dst, src, n);
	thread.copying += copying_mark(f);
	void *result = checked(f) ? ((checked_copy_fn)fn)(dst, src, n, dst_size) : ((copy_fn)fn)(dst, src, n);
	thread.copying -= copying_mark(f);
	return result;
}

EXPORTED void *memcpy(void *dst, const void *src, size_t n) { return traced(TRACE_MEMCPY, dst, src, n, 0); }

EXPORTED void *memmove(void *dst, const void *src, size_t n) { return traced(TRACE_MEMMOVE, dst, src, n, 0); }

EXPORTED void *mempcpy(void *dst, const void *src, size_t n) { return traced(TRACE_MEMPCPY, dst, src, n, 0); }

EXPORTED void *__mempcpy(void *dst, const void *src, size_t n)
{
	return traced(TRACE_MEMPCPY_INTERNAL, dst, src, n, 0);
}

EXPORTED void *__memcpy_chk(void *dst, const void *src, size_t n, size_t dst_size)
{
	return traced(TRACE_MEMCPY_CHK, dst, src, n, dst_size);
}

EXPORTED void *__memmove_chk(void *dst, const void *src, size_t n, size_t dst_size)
{
	return traced(TRACE_MEMMOVE_CHK, dst, src, n, dst_size);
}

EXPORTED void *__mempcpy_chk(void *dst, const void *src, size_t n, size_t dst_size)
{
	return traced(TRACE_MEMPCPY_CHK, dst, src, n, dst_size);
}

/* The program's own SIGTRAP (or, under the timer, SIGPROF), through either
 * call that sets it: the sampling stops first, and until then the
 * disposition it asks about is the default it started with. */
EXPORTED int sigaction(int sig, const struct sigaction *act, struct sigaction *old)
{
	resolve_signal_functions();
	int ours = sampled_with(sig);
	if (ours && act)
		stop_sampling();
	int result = process.real_sigaction(sig, act, old);
	if (ours && !act && old && result == 0) {
		memset(old, 0, sizeof *old);
		old->sa_handler = SIG_DFL;
	}
	return result;
}

EXPORTED sighandler_t signal(int sig, sighandler_t handler)
{
	resolve_signal_functions();
	if (sampled_with(sig)) {
		stop_sampling();
		process.real_signal(sig, handler);
		return SIG_DFL;
	}
	return process.real_signal(sig, handler);
}

/* Before this process executes a program: a sample taken in the exec
 * itself would reach the new program once its handlers are back at their
 * defaults, and end it (remove_on_exec comes too late for it).  The
 * sampler is paused and its pending signals taken first; on again if the
 * exec fails. */
static int pause_sampling(void)
{
	if (!process.sampling || process.pid != getpid())
		return 0;
	int sig = sampler_signal(process.sampler);
	struct itimerspec off = {{0, 0}, {0, 0}};
	sigset_t before;
	block_signal(sig, &before);
	if (sig == SIGPROF)
		timer_settime(process.timer, 0, &off, NULL);
	else if (event_ours())
		ioctl(process.event_fd, PERF_EVENT_IOC_DISABLE, 0);
	drop_pending(sig);
	pthread_sigmask(SIG_SETMASK, &before, NULL);
	return 1;
}

static void resume_sampling(int paused)
{
	if (!paused)
		return;
	long us = process.period_us;
	struct itimerspec every = {{us / 1000000, us % 1000000 * 1000}, {us / 1000000, us % 1000000 * 1000}};
	if (process.sampler == TRACE_SAMPLER_CPU_TIMER)
		timer_settime(process.timer, 0, &every, NULL);
	else if (event_ours())
		ioctl(process.event_fd, PERF_EVENT_IOC_ENABLE, 0);
}

typedef int (*exec_fn)(const char *, char *const[], char *const[]);

/* execve, or execvpe where the file is searched for on PATH. */
static int exec_paused(int search, const char *file, char *const argv[], char *const envp[])
{
	exec_fn real = (exec_fn)dlsym(RTLD_NEXT, search ? "execvpe" : "execve");
	if (!real) {
		errno = ENOSYS;
		return -1;
	}
	int paused = pause_sampling();
	int result = real(file, argv, envp);
	int saved = errno;
	resume_sampling(paused);
	errno = saved;
	return result;
}

EXPORTED int execve(const char *path, char *const argv[], char *const envp[])
{
	return exec_paused(0, path, argv, envp);
}

EXPORTED int execv(const char *path, char *const argv[]) { return exec_paused(0, path, argv, environ); }

EXPORTED int execvpe(const char *file, char *const argv[], char *const envp[])
{
	return exec_paused(1, file, argv, envp);
}

EXPORTED int execvp(const char *file, char *const argv[]) { return exec_paused(1, file, argv, environ); }

EXPORTED int fexecve(int fd, char *const argv[], char *const envp[])
{
	int (*real)(int, char *const[], char *const[]) = dlsym(RTLD_NEXT, "fexecve");
	if (!real) {
		errno = ENOSYS;
		return -1;
	}
	int paused = pause_sampling();
	int result = real(fd, argv, envp);
	int saved = errno;
	resume_sampling(paused);
	errno = saved;
	return result;
}

/* The list forms, their arguments gathered as the C library's own do. */
#define GATHER_ARGUMENTS(first, last_named)                                                                            \
	va_list count;                                                                                                 \
	va_start(count, last_named);                                                                                   \
	size_t n = 1;                                                                                                  \
	while (va_arg(count, char *))                                                                                  \
		n++;                                                                                                   \
	va_end(count);                                                                                                 \
	char *argv[n + 1];                                                                                             \
	va_list each;                                                                                                  \
	va_start(each, last_named);                                                                                    \
	argv[0] = (char *)(first);                                                                                     \
	for (size_t i = 1; i <= n; i++)                                                                                \
		argv[i] = va_arg(each, char *);

EXPORTED int execl(const char *path, const char *arg, ...)
{
	GATHER_ARGUMENTS(arg, arg)
	va_end(each);
	return exec_paused(0, path, argv, environ);
}

EXPORTED int execlp(const char *file, const char *arg, ...)
{
	GATHER_ARGUMENTS(arg, arg)
	va_end(each);
	return exec_paused(1, file, argv, environ);
}

EXPORTED int execle(const char *path, const char *arg, ...)
{
	GATHER_ARGUMENTS(arg, arg)
	char *const *envp = va_arg(each, char *const *);
	va_end(each);
	return exec_paused(0, path, argv, envp);
}

/* Around fork: no other thread may hold the lock the child inherits, and the
 * copies fork itself makes are not counted; the child's first call then
 * finds another pid and starts its own record. */
static void before_fork(void)
{
	thread_in_library = 1;
	lock_process();
	thread.slot = NULL;
	thread_shared_slot = NULL;
}

static void after_fork(void)
{
	unlock_process();
	thread_in_library = 0;
}

/* The child holds its parent's event's descriptor, which would keep the
 * event alive, sending to the parent, after the parent closed its own: let
 * go of it at once, not at the child's first copy, which may never come. */
static void after_fork_in_child(void)
{
	if (process.sampling && process.sampler != TRACE_SAMPLER_CPU_TIMER)
		close_event();
	after_fork();
}

__attribute__((constructor)) static void start_trace(void)
{
	pthread_atfork(before_fork, after_fork, after_fork_in_child);
	/* the main thread's slot now, so that the record is there even if the
	 * program never copies */
	slow_slot();
}

__attribute__((destructor)) static void end_trace(void)
{
	if (process.header && process.pid == getpid())
		__atomic_store_n(&process.header->exited, 1, __ATOMIC_RELEASE);
}
