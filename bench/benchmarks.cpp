/*
 * Gathers the build's ways and gives two buffers' distance within a page.
 */
#include "benchmarks.h"

#include <cstdint>

double distance_mod_page(const unsigned char *dest, const unsigned char *src)
{
	// Unsigned, so never negative, even with dest below src.
	return (double)(((uintptr_t)dest - (uintptr_t)src) % page);
}

std::vector<way_runner> all_ways()
{
	std::vector<way_runner> all = runners_of<ways>();
	std::vector<way_runner> extra = extra_ways();
	all.insert(all.end(), extra.begin(), extra.end());
	return all;
}
