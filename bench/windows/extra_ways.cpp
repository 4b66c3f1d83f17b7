// The program on Windows holds, beside the table's ways, the other C
// runtimes' memcpy that this system has.
#include "benchmarks.h"
#include "windows/runtime_ways.h"

std::vector<way_runner> extra_ways()
{
	std::vector<way_runner> here;
	for (const way_runner &r : runners_of<runtime_ways>())
		if (!loaded_from(*r.w).empty())
			here.push_back(r);
	return here;
}
