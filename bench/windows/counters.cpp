// counters.h on Windows: the page faults are the process's own count, the
// one Task Manager shows; Windows gives no count of a thread's cycles in
// user space alone.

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

cycle_counter::cycle_counter()
    : why("Windows counts a thread's cycles only with the kernel's (QueryThreadCycleTime), not in user space "
	  "alone")
{
}

cycle_counter::~cycle_counter() = default;

void cycle_counter::start() {}

double cycle_counter::stop() { return -1; }
