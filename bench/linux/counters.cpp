/*
 * Reads the kernel's accounts of the calling thread: page faults, CPU time and user-mode cycles.
 * The constructor opens the cycle counter disabled, start() zeroes and enables it, and stop()
 * disables it before reading, so the count covers only what ran between the two. A failed open
 * leaves fd negative and the reason in why.
 */
#include "counters.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

double page_faults()
{
	rusage u{};
	getrusage(RUSAGE_THREAD, &u);
	return (double)u.ru_minflt + (double)u.ru_majflt;
}

double thread_cpu_seconds()
{
	timespec t{};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
	return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

cycle_counter::cycle_counter()
{
	perf_event_attr attr{};
	attr.size = sizeof attr;
	attr.type = PERF_TYPE_HARDWARE;
	attr.config = PERF_COUNT_HW_CPU_CYCLES;
	attr.disabled = 1;
	attr.exclude_kernel = 1;
	attr.exclude_hv = 1;
	attr.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
	fd = (int)syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0);
	if (fd < 0)
		why = std::string("perf_event_open for CPU cycles: ") + strerror(errno) +
		      (errno == EACCES || errno == EPERM ? " (see /proc/sys/kernel/perf_event_paranoid)"
		       : errno == ENOENT || errno == EOPNOTSUPP
			       ? " (no cycle counter here, as in many virtual machines)"
			       : "");
}

cycle_counter::~cycle_counter()
{
	if (fd >= 0)
		close(fd);
}

void cycle_counter::start()
{
	ioctl(fd, PERF_EVENT_IOC_RESET, 0);
	ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
}

double cycle_counter::stop()
{
	uint64_t v[3] = {}; // count, time enabled, time running
	ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
	// With too few hardware counters the kernel shares them out by time; running time short of
	// enabled time means a partial count, given up as -1.
	if (read(fd, v, sizeof v) != (ssize_t)sizeof v || v[2] == 0 || v[2] != v[1])
		return -1;
	return (double)v[0];
}
