#include "threads.h"

#include <algorithm>

namespace threads {

bool spin_barrier::wait()
{
	unsigned r = round.load(std::memory_order_acquire);
	if (arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
		arrived.store(0, std::memory_order_relaxed);
		round.store(r + 1, std::memory_order_release);
		return !abandoned;
	}
	// Each thread has a CPU of its own: spinning costs no other thread
	// time, and leaves the barrier within a cache line's transfer.
	while (round.load(std::memory_order_acquire) == r)
		if (abandoned.load(std::memory_order_relaxed))
			return false;
		else
			__builtin_ia32_pause();
	return !abandoned;
}

void thread_facts::touched(size_t before, size_t after, size_t of)
{
	resident_before = std::max(resident_before, before);
	resident_after = std::min(resident_after, after);
	pages = of;
}

void thread_facts::merge(const thread_facts &f)
{
	cpus.insert(f.cpus.begin(), f.cpus.end());
	if (f.pages)
		touched(f.resident_before, f.resident_after, f.pages);
	src_nodes.insert(f.src_nodes.begin(), f.src_nodes.end());
	dest_nodes.insert(f.dest_nodes.begin(), f.dest_nodes.end());
}

} // namespace threads
