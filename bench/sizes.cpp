/*
 * Converts between size text and byte counts, and builds the lists of sizes a run copies. Both
 * default_warm and the explanation of dropped sizes rest on the same limit of half the available
 * memory, which fits applies.
 */
#include "sizes.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <fstream>
#include <string>

#include "buffers.h"
#include "plural.h"

namespace sizes {

size_t parse(const std::string &item)
{
	size_t digits = 0;
	while (digits < item.size() && isdigit((unsigned char)item[digits]))
		digits++;
	// K, KB and KiB in any case, all 1024 bytes, as perf bench mem and
	// likwid-bench read them.
	std::string unit = item.substr(digits);
	std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return toupper(c); });
	// Cuts "KIB" and "KB" down to "K". A lone "B" is too short to match, stays as it is and is
	// refused below, so "64B" yields 0.
	if ((unit.size() == 3 && unit.compare(1, 2, "IB") == 0) || (unit.size() == 2 && unit[1] == 'B'))
		unit.erase(1);
	int shift = unit.empty() ? 0 : unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : -1;
	// Thirteen digits are enough for 1024G written in bytes, and few enough that stoull can't
	// overflow.
	if (digits == 0 || digits > 13 || shift < 0)
		return 0;
	unsigned long long n = std::stoull(item.substr(0, digits));
	// The limit is shifted down instead of n up, so the comparison can't overflow: with G, n may
	// be at most 1024.
	return n == 0 || n > ((size_t)1 << 40 >> shift) ? 0 : (size_t)n << shift;
}

std::vector<size_t> default_warm(size_t largest_cache, size_t available)
{
	size_t cache = largest_cache ? largest_cache : (size_t)32 << 20;
	std::vector<size_t> all;
	int past_cache = 0;
	for (size_t s = 1; past_cache < 2; s *= 2) {
		all.push_back(s);
		// For a 32 MiB cache the footprint must reach 128 MiB, so 64 MiB is the first size counted
		// and 128 MiB the second, which ends the loop.
		past_cache += 2 * s >= 4 * cache;
	}
	all.insert(all.end(), {13, 4095, 65535});
	std::vector<size_t> fitting;
	std::copy_if(all.begin(), all.end(), std::back_inserter(fitting), [=](size_t s) { return fits(s, available); });
	return fitting;
}

std::vector<size_t> default_cold() { return {16 << 10, 32 << 10, 64 << 10, 128 << 10, 256 << 10}; }

bool fits(size_t size, size_t available) { return buffers::mapped_bytes(size) <= available / 2; }

std::string left_out_said(const std::vector<size_t> &wanted, const std::vector<size_t> &kept, int threads,
			  size_t available)
{
	std::vector<size_t> out;
	for (size_t s : wanted)
		if (std::find(kept.begin(), kept.end(), s) == kept.end())
			out.push_back(s);
	if (out.empty())
		return "";
	std::string said = "; left out: ";
	// Joins the names as "A", "A and B" or "A, B and C".
	for (size_t i = 0; i < out.size(); i++)
		said += (i == 0 ? "" : i + 1 == out.size() ? " and " : ", ") + name(out[i]);
	return said + ", whose buffers " + (threads > 1 ? "for " + counted(threads, "thread") + " " : "") +
	       "would take more than half of the " + std::to_string(available >> 20) + " MiB of memory available";
}

std::string name(size_t n)
{
	// Larger units are tried first and must divide n exactly, so 1.5 MiB becomes "1536 KiB". The
	// first test keeps 0, which every unit divides, as "0 B".
	for (auto [unit, shift] : {std::pair{"GiB", 30}, {"MiB", 20}, {"KiB", 10}})
		if (n >= (size_t)1 << shift && n % ((size_t)1 << shift) == 0)
			return std::to_string(n >> shift) + " " + unit;
	return std::to_string(n) + " B";
}

} // namespace sizes
