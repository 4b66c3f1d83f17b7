// Ways whose answer against memcpy is known by construction, linked into a
// build of the sweep for measuring the sweep itself (scripts/known-answers):
// the same code under a second name, which no verdict may tell apart, and
// memcpy doing strictly more work, which a verdict must find slower.
#include "benchmarks.h"

#include <cstring>

namespace {

// The copy, then the first 3% of it once more: a right copy with 3% more
// bytes moved, and a second call's cost, which weighs more at small sizes.
void *memcpy_plus3(void *dest, void *src, long long count)
{
	memcpy(dest, src, (size_t)count);
	memcpy(dest, src, (size_t)(count * 3 + 99) / 100);
	return static_cast<char *>(dest) + count;
}

constexpr way known[] = {
	// The very routine and timed loop memcpy has (the linker keeps one
	// batch<libc_memcpy>), so that nothing but the measurement tells them
	// apart: code at another address is no A/A pair, as its loops sit
	// elsewhere against the fetch and branch units' lines.
	{"memcpy_again", "the C runtime's memcpy under a second name", "memcpy again", "#d62728", "C runtime", "",
	 false, 0, libc_memcpy},
	{"memcpy_plus3", "memcpy, then its first 3% once more", "memcpy + 3%", "#ff9896", "C runtime", "", false, 0,
	 memcpy_plus3},
};

} // namespace

std::vector<way_runner> extra_ways() { return runners_of<known>(); }
