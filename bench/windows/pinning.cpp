// pinning.h on Windows: a CPU is its processor group's number times 64 plus
// its number within the group, as windows/topology.cpp numbers them.

#include "pinning.h"

#include <windows.h>

#include "last_error.h"

namespace pinning {

struct pin::before {
	GROUP_AFFINITY affinity;
};

int current_cpu()
{
	PROCESSOR_NUMBER n;
	GetCurrentProcessorNumberEx(&n);
	return n.Group * 64 + n.Number;
}

pin::pin(int cpu) : was(std::make_unique<before>())
{
	GROUP_AFFINITY one{};
	one.Group = (WORD)(cpu / 64);
	one.Mask = (KAFFINITY)1 << (cpu % 64);
	if (!SetThreadGroupAffinity(GetCurrentThread(), &one, &was->affinity)) {
		why = "cannot pin a thread to CPU " + std::to_string(cpu) + ": " + last_error();
		was.reset();
	}
}

pin::~pin()
{
	if (was)
		SetThreadGroupAffinity(GetCurrentThread(), &was->affinity, nullptr);
}

} // namespace pinning
