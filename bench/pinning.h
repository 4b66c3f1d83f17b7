// Holding the calling thread on one CPU, and which CPU it is on: the
// system calls a run with threads makes, Linux's in linux/pinning.cpp and
// Windows's in windows/pinning.cpp.
#ifndef COPYBENCH_PINNING_H
#define COPYBENCH_PINNING_H

#include <memory>
#include <string>

namespace pinning {

// The CPU the calling thread runs on now, as topology.h numbers them.
int current_cpu();

// The calling thread on cpu alone while this lives; its affinity before is
// put back after.
class pin {
	struct before;
	std::unique_ptr<before> was;

public:
	std::string why; // why the thread could not be pinned, or ""
	explicit pin(int cpu);
	~pin();
	pin(const pin &) = delete;
	pin &operator=(const pin &) = delete;
};

} // namespace pinning

#endif
