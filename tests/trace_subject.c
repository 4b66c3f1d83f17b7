/* A program whose copies are known, for copybench-trace's tests: every call
 * here is a real call (built with -fno-builtin), of the sizes, alignments,
 * overlaps and counts that trace_test.py expects, from a constructor, the
 * main thread, two more threads, a forked child and an exec'd one.
 *
 *   trace_subject copies          the copies, all of them
 *   trace_subject exec-child      the exec'd child's part
 *   trace_subject exit N          exits with N after one copy
 *   trace_subject output          known bytes on stdout and stderr, then stdin echoed
 *   trace_subject signal N        one copy, then killed by signal N
 *   trace_subject marker PATH     creates PATH, to show it ran
 *   trace_subject threads N       N threads at once, 1000 copies of 21 bytes each
 *   trace_subject edges           one copy of each size at the edges of the
 *                                 exact table and of the buckets
 *   trace_subject half BYTES MS   half its CPU time in memcpy: rounds of one
 *                                 memcpy and one of the same BYTES straight
 *                                 to the C library's, past the tracer, for
 *                                 MS ms of CPU time, then asleep three times
 *                                 as long; prints the rounds
 *   trace_subject half-threads N MS   the same of 256 KiB in N threads at once
 *   trace_subject half-children MS    the same of 256 KiB in itself, a forked child and
 *                                 an exec'd one, one after another
 *   trace_subject own-signal PROF|TRAP sigaction|signal MS   the same with a
 *                                 handler of its own for SIGPROF or SIGTRAP,
 *                                 which must see exactly the ten it raises
 *   trace_subject blocked-threads MS   the same in the main thread, beside
 *                                 two threads that copy with every signal
 *                                 blocked, one unblocking them before it ends
 *   trace_subject exec-chain N MS   the same for MS ms, then executes
 *                                 itself with N - 1, down to 0, through each
 *                                 of the exec functions in turn
 *   trace_subject refuse-perf PROGRAM ARGS...   runs PROGRAM where
 *                                 perf_event_open fails with EACCES */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

void *__memcpy_chk(void *dst, const void *src, size_t n, size_t dst_size);
void *__memmove_chk(void *dst, const void *src, size_t n, size_t dst_size);
void *__mempcpy_chk(void *dst, const void *src, size_t n, size_t dst_size);
void *__mempcpy(void *dst, const void *src, size_t n);

static char source[65536] __attribute__((aligned(64)));
static char destination[65536] __attribute__((aligned(64)));

static void repeat_memcpy(size_t n, int times, size_t src_offset, size_t dst_offset)
{
	for (int i = 0; i < times; i++)
		memcpy(destination + dst_offset, source + src_offset, n);
}

__attribute__((constructor)) static void before_main(void) { repeat_memcpy(1111, 1, 0, 0); }

/* Each thread its own destination, so that the copies do not race. */
static void *thread_copies(void *arg)
{
	char *to = arg;
	for (int i = 0; i < 100000; i++)
		memcpy(to + 2, source + 1, 33);
	return NULL;
}

static pthread_barrier_t all_started;

static void *thread_at_once(void *arg)
{
	char *to = arg;
	pthread_barrier_wait(&all_started); /* every thread alive before any copies */
	for (int i = 0; i < 1000; i++)
		memcpy(to, source, 21);
	pthread_barrier_wait(&all_started); /* and none ends before all have */
	return NULL;
}

static int threads_at_once(int n)
{
	static char buffers[1000][64];
	pthread_t threads[1000];
	if (n < 1 || n > 1000 || pthread_barrier_init(&all_started, NULL, (unsigned)n) != 0)
		return 1;
	for (int i = 0; i < n; i++)
		if (pthread_create(&threads[i], NULL, thread_at_once, buffers[i]) != 0)
			return 1;
	for (int i = 0; i < n; i++)
		pthread_join(threads[i], NULL);
	return 0;
}

static int fail(const char *what)
{
	fprintf(stderr, "trace_subject: %s\n", what);
	return 1;
}

/* The most bytes a round copies twice. */
#define HALF_BYTES ((size_t)256 * 1024)

static char half_source[HALF_BYTES] __attribute__((aligned(64)));
static char half_buffers[8][HALF_BYTES] __attribute__((aligned(64)));

static double cpu_seconds(clockid_t clock)
{
	struct timespec t;
	clock_gettime(clock, &t);
	return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

typedef void *(*copy_fn)(void *, const void *, size_t);

/* The C library's own memcpy, as its own symbol table has it: the same
 * routine the traced call reaches, but not through the tracer's. */
static copy_fn library_memcpy(void)
{
	void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
	return libc ? (copy_fn)dlsym(libc, "memcpy") : NULL;
}

/* Rounds of n bytes for ms of the thread's CPU time: each a traced memcpy
 * and the same copy past the tracer, so that the traced calls take half
 * the thread's time; the number done, or -1 without the C library's. */
static long half_rounds(char *to, size_t n, long ms)
{
	copy_fn untraced = library_memcpy();
	if (!untraced || untraced == memcpy)
		return -1;
	long rounds = 0;
	double end = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) + (double)ms / 1000;
	/* the thread's clock is a system call: read once in 256 KiB a copy */
	long between = (long)(HALF_BYTES / (n ? n : 1));
	do {
		for (long i = 0; i < between; i++) {
			memcpy(to, half_source, n);
			untraced(to, half_source, n);
		}
		rounds += between;
	} while (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) < end);
	return rounds;
}

/* Asleep three times as long as the process has run: its share of the
 * wall time a quarter of its share of the CPU time. */
static void sleep_thrice(void)
{
	double s = 3 * cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
	struct timespec t = {(time_t)s, (long)((s - (double)(time_t)s) * 1e9)};
	while (nanosleep(&t, &t) != 0)
		;
}

static long half_ms;
static long thread_rounds[8];

static void *half_thread(void *arg)
{
	long i = (long)arg;
	thread_rounds[i] = half_rounds(half_buffers[i], HALF_BYTES, half_ms);
	return NULL;
}

static int half_threads(int n, long ms)
{
	pthread_t threads[8];
	if (n < 1 || n > 8)
		return 1;
	half_ms = ms;
	for (long i = 0; i < n; i++)
		if (pthread_create(&threads[i], NULL, half_thread, (void *)i) != 0)
			return 1;
	long rounds = 0;
	for (int i = 0; i < n; i++) {
		pthread_join(threads[i], NULL);
		rounds += thread_rounds[i];
	}
	sleep_thrice();
	printf("%ld rounds\n", rounds);
	return 0;
}

static volatile sig_atomic_t own_signals;

static void own_handler(int sig)
{
	(void)sig;
	own_signals++;
}

/* Its own handler for sig: it must see the ten signals it raises and no
 * other, and the disposition before it is set must read as the default. */
static int own_signal(const char *name, const char *how, long ms)
{
	int sig = strcmp(name, "PROF") == 0 ? SIGPROF : strcmp(name, "TRAP") == 0 ? SIGTRAP : 0;
	struct sigaction before;
	if (!sig || sigaction(sig, NULL, &before) != 0 || before.sa_handler != SIG_DFL)
		return fail("the signal was not at its default");
	if (strcmp(how, "signal") == 0) {
		if (signal(sig, own_handler) == SIG_ERR)
			return fail("signal");
	} else {
		struct sigaction act = {.sa_handler = own_handler, .sa_flags = SA_RESTART};
		sigemptyset(&act.sa_mask);
		if (sigaction(sig, &act, NULL) != 0)
			return fail("sigaction");
	}
	long rounds = 0;
	for (int i = 0; i < 10; i++) {
		rounds += half_rounds(half_buffers[0], HALF_BYTES, ms / 10);
		raise(sig);
	}
	if (own_signals != 10)
		return fail("its own handler saw other signals than the ten it raised");
	printf("%ld rounds\n", rounds);
	return 0;
}

/* Copies with every signal blocked: the sampler's signals wait, or are
 * dropped with the thread. */
static void *blocked_thread(void *arg)
{
	long i = (long)arg;
	sigset_t all;
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, NULL);
	thread_rounds[i] = half_rounds(half_buffers[i], HALF_BYTES, half_ms);
	if (i == 1)
		pthread_sigmask(SIG_UNBLOCK, &all, NULL);
	return NULL;
}

static int blocked_threads(long ms)
{
	pthread_t threads[2];
	half_ms = ms;
	for (long i = 0; i < 2; i++)
		if (pthread_create(&threads[i], NULL, blocked_thread, (void *)(i + 1)) != 0)
			return fail("pthread_create");
	long rounds = half_rounds(half_buffers[0], HALF_BYTES, ms);
	for (int i = 0; i < 2; i++)
		pthread_join(threads[i], NULL);
	printf("%ld rounds\n", rounds + thread_rounds[1] + thread_rounds[2]);
	return 0;
}

/* Executes itself as exec-chain N MS, by the exec function N picks. */
static int exec_again(char *self, long n, char *ms)
{
	char left[32];
	snprintf(left, sizeof left, "%ld", n);
	char *argv[] = {self, "exec-chain", left, ms, NULL};
	switch (n % 6) {
	case 0:
		execl(self, self, "exec-chain", left, ms, (char *)NULL);
		break;
	case 1:
		execv(self, argv);
		break;
	case 2:
		execvp(self, argv);
		break;
	case 3:
		execle(self, self, "exec-chain", left, ms, (char *)NULL, environ);
		break;
	case 4:
		execlp(self, self, "exec-chain", left, ms, (char *)NULL);
		break;
	default:
		execve(self, argv, environ);
	}
	return fail("exec");
}

/* PROGRAM where perf_event_open fails as a perf_event_paranoid of 3 or a
 * container's seccomp policy makes it fail: EACCES. */
static int refuse_perf(char **argv)
{
	struct sock_filter filter[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_perf_event_open, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
		return fail("seccomp");
	execv(argv[0], argv);
	return fail("execv");
}

static int check_memmove(void)
{
	char *b = destination;
	for (int i = 0; i < 200; i++)
		b[i] = (char)i;
	memmove(b, b + 10, 100); /* overlapping, forward */
	for (int i = 0; i < 100; i++)
		if (b[i] != (char)(i + 10))
			return 0;
	for (int i = 0; i < 200; i++)
		b[i] = (char)i;
	memmove(b + 10, b, 100); /* overlapping, backward */
	for (int i = 0; i < 100; i++)
		if (b[i + 10] != (char)i)
			return 0;
	return 1;
}

static int wait_child(pid_t pid)
{
	int status;
	return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static int copies(const char *self)
{
	repeat_memcpy(8, 100, 0, 0);
	repeat_memcpy(100, 10, 3, 5);
	repeat_memcpy(5000, 3, 0, 0);
	repeat_memcpy(20000, 2, 0, 0);
	repeat_memcpy(0, 1, 0, 0);
	for (int i = 0; i < 4; i++)
		__memcpy_chk(destination, source, 64, 128);
	if (!check_memmove())
		return fail("memmove moved the wrong bytes");
	for (int i = 0; i < 5; i++)
		memmove(destination, destination + 10, 100); /* 6 overlapping forward with the check's */
	for (int i = 0; i < 6; i++)
		memmove(destination + 10, destination, 100); /* 7 overlapping backward */
	for (int i = 0; i < 2; i++)
		memmove(destination, destination + 200, 100); /* disjoint forward */
	for (int i = 0; i < 3; i++)
		memmove(destination + 200, destination, 100); /* disjoint backward */
	memmove(destination, destination, 100);
	for (int i = 0; i < 2; i++)
		__memmove_chk(destination + 10, destination, 100, 1000);
	for (int i = 0; i < 5; i++)
		if (mempcpy(destination, source, 7) != destination + 7)
			return fail("mempcpy returned the wrong end");
	for (int i = 0; i < 2; i++)
		__mempcpy(destination, source, 9);
	for (int i = 0; i < 3; i++)
		__mempcpy_chk(destination, source, 11, 100);

	static char thread_buffers[2][128];
	pthread_t threads[2];
	for (int i = 0; i < 2; i++)
		if (pthread_create(&threads[i], NULL, thread_copies, thread_buffers[i]) != 0)
			return fail("pthread_create");
	for (int i = 0; i < 2; i++)
		pthread_join(threads[i], NULL);

	pid_t forked = fork();
	if (forked == 0) {
		repeat_memcpy(77, 50, 0, 0);
		_exit(0);
	}
	if (!wait_child(forked))
		return fail("the forked child failed");
	pid_t execd = fork();
	if (execd == 0) {
		execl(self, self, "exec-child", (char *)NULL);
		_exit(127);
	}
	if (!wait_child(execd))
		return fail("the exec'd child failed");
	return 0;
}

static int output(void)
{
	static const char out[] = "out\0put \xff\r\nno newline at the end";
	static const char err[] = "err\tor\n\x01";
	if (write(1, out, sizeof out - 1) != sizeof out - 1 || write(2, err, sizeof err - 1) != sizeof err - 1)
		return 1;
	char buffer[4096];
	ssize_t n;
	while ((n = read(0, buffer, sizeof buffer)) > 0)
		if (write(1, buffer, (size_t)n) != n)
			return 1;
	return 0;
}

int main(int argc, char **argv)
{
	const char *mode = argc > 1 ? argv[1] : "";
	if (strcmp(mode, "copies") == 0)
		return copies(argv[0]);
	if (strcmp(mode, "exec-child") == 0) {
		repeat_memcpy(99, 40, 0, 0);
		return 0;
	}
	if (strcmp(mode, "exit") == 0 && argc == 3) {
		repeat_memcpy(12, 1, 0, 0);
		return atoi(argv[2]);
	}
	if (strcmp(mode, "output") == 0)
		return output();
	if (strcmp(mode, "signal") == 0 && argc == 3) {
		repeat_memcpy(13, 1, 0, 0);
		kill(getpid(), atoi(argv[2]));
		/* a signal a process sends itself arrives before kill returns */
		return fail("the signal did not end it");
	}
	if (strcmp(mode, "marker") == 0 && argc == 3) {
		int fd = open(argv[2], O_WRONLY | O_CREAT, 0644);
		return fd < 0;
	}
	if (strcmp(mode, "threads") == 0 && argc == 3)
		return threads_at_once(atoi(argv[2]));
	if (strcmp(mode, "half") == 0 && argc == 4) {
		size_t n = (size_t)atol(argv[2]);
		if (n > HALF_BYTES)
			return fail("more bytes than its buffers hold");
		long rounds = half_rounds(half_buffers[0], n, atol(argv[3]));
		sleep_thrice();
		printf("%ld rounds\n", rounds);
		return 0;
	}
	if (strcmp(mode, "half-threads") == 0 && argc == 4)
		return half_threads(atoi(argv[2]), atol(argv[3]));
	if (strcmp(mode, "half-children") == 0 && argc == 3) {
		long rounds = half_rounds(half_buffers[0], HALF_BYTES, atol(argv[2]));
		fflush(stdout);
		pid_t forked = fork();
		if (forked == 0) {
			printf("%ld rounds\n", half_rounds(half_buffers[1], HALF_BYTES, atol(argv[2])));
			exit(0);
		}
		if (!wait_child(forked))
			return fail("the forked child failed");
		pid_t execd = fork();
		if (execd == 0) {
			execl(argv[0], argv[0], "half", "262144", argv[2], (char *)NULL);
			_exit(127);
		}
		if (!wait_child(execd))
			return fail("the exec'd child failed");
		printf("%ld rounds\n", rounds);
		return 0;
	}
	if (strcmp(mode, "own-signal") == 0 && argc == 5)
		return own_signal(argv[2], argv[3], atol(argv[4]));
	if (strcmp(mode, "own-signal-forked") == 0 && argc == 5) {
		/* a child that copies nothing and outlives the parent's taking
		 * of the signal: it holds the sampler's descriptor from the fork */
		pid_t child = fork();
		if (child == 0) {
			usleep((useconds_t)atol(argv[4]) * 2000);
			_exit(0);
		}
		int status = 0, rc = own_signal(argv[2], argv[3], atol(argv[4]));
		if (child < 0 || waitpid(child, &status, 0) != child || status != 0)
			return fail("the forked child");
		return rc;
	}
	if (strcmp(mode, "blocked-threads") == 0 && argc == 3)
		return blocked_threads(atol(argv[2]));
	if (strcmp(mode, "exec-chain") == 0 && argc == 4) {
		printf("%ld rounds\n", half_rounds(half_buffers[0], HALF_BYTES, atol(argv[3])));
		fflush(stdout);
		long n = atol(argv[2]);
		return n > 0 ? exec_again(argv[0], n - 1, argv[3]) : 0;
	}
	if (strcmp(mode, "refuse-perf") == 0 && argc > 2)
		return refuse_perf(argv + 2);
	if (strcmp(mode, "edges") == 0) {
		static const size_t edges[] = {8191, 8192, 16383, 16384, 32767, 65536};
		for (size_t i = 0; i < sizeof edges / sizeof edges[0]; i++)
			repeat_memcpy(edges[i], 1, 0, 0);
		return 0;
	}
	return fail("unknown mode");
}
