// counters.h on Windows: the page faults are the process's own count, the
// one Task Manager shows; a thread's CPU time is GetThreadTimes', which the
// system advances at its clock's tick, as Google Benchmark's own CPU time
// there; Windows gives no count of a thread's cycles in user space alone.

#include "counters.h"

#include <windows.h>
#include <psapi.h>

double page_faults()
{
	PROCESS_MEMORY_COUNTERS c{};
	c.cb = sizeof c;
	if (!GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c))
		return 0;
	return (double)c.PageFaultCount;
}

double thread_cpu_seconds()
{
	FILETIME created, exited, kernel, user;
	if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user))
		return 0;
	auto ticks = [](const FILETIME &f) {
		return (double)(((unsigned long long)f.dwHighDateTime << 32) | f.dwLowDateTime);
	};
	return (ticks(kernel) + ticks(user)) * 1e-7; // 100 ns a tick
}

cycle_counter::cycle_counter()
    : why("Windows counts a thread's cycles only with the kernel's (QueryThreadCycleTime), not in user space "
	  "alone")
{
}

cycle_counter::~cycle_counter() = default;

void cycle_counter::start() {}

double cycle_counter::stop() { return -1; }
