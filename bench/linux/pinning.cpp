/*
 * Ties the calling thread to one CPU for as long as a pin lives: the constructor saves the old
 * mask, the destructor puts it back.
 */
#include "pinning.h"

#include <cerrno>
#include <cstring>

#include <sched.h>

namespace pinning {

struct pin::before {
	cpu_set_t set;
};

int current_cpu() { return sched_getcpu(); }

pin::pin(int cpu) : was(std::make_unique<before>())
{
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(cpu, &one);
	if (sched_getaffinity(0, sizeof was->set, &was->set) != 0 || sched_setaffinity(0, sizeof one, &one) != 0) {
		why = "cannot pin a thread to CPU " + std::to_string(cpu) + ": " + strerror(errno);
		// Left empty, this tells the destructor to restore nothing.
		was.reset();
	}
}

pin::~pin()
{
	if (was)
		sched_setaffinity(0, sizeof was->set, &was->set);
}

} // namespace pinning
