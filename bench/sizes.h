// The sizes copybench-sweep copies: those given with --sizes, or by default
// enough to reach past the largest cache of the machine it runs on.
#ifndef COPYBENCH_SIZES_H
#define COPYBENCH_SIZES_H

#include <cstddef>
#include <string>
#include <vector>

namespace sizes {

// One item of --sizes: a byte count with an optional K, M or G, alone or
// followed by B or iB (64K, 64k, 64KB, 64KiB: all powers of 1024, in any
// case), from 1 byte to 1024G; 0 if it is none.
size_t parse(const std::string &item);

// The warm sizes of a default run: the powers of two from 1 byte until two
// of them have a footprint (source plus destination, 2N) of at least four
// times the largest cache, so that the last two copy from memory and not
// from a cache; then 13, 4095 and 65535 bytes, one short of or past a
// power, as routines' tails see them.  largest_cache 0 means unknown, taken
// as 32 MiB.  Sizes that do not fit in available bytes are left out.
std::vector<size_t> default_warm(size_t largest_cache, size_t available);

// The cold sizes of a default run: a few pages to a few hundred KiB, where
// the page faults a first copy takes are most of its cost.
std::vector<size_t> default_cold();

// Whether a copy of size bytes fits in available bytes: its two buffers may
// take at most half of them, leaving room for the rest of the machine.
bool fits(size_t size, size_t available);

// For the context's line on sizes: those of wanted not kept, and why
// (their buffers, for so many threads, do not fit in available bytes), or
// "" when every one was kept.
std::string left_out_said(const std::vector<size_t> &wanted, const std::vector<size_t> &kept, int threads,
			  size_t available);

// The memory this process may map: the kernel's MemAvailable, or its limit
// on address space where that is lower.
size_t memory_available();

// n in the largest binary unit that divides it: "64 MiB", "4095 B".
std::string name(size_t n);

} // namespace sizes

#endif
