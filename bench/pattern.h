// The bytes every copy check copies, and the guard around the destination
// that shows a write outside it: one definition for the sweep's checks and
// the routine tests, on every system.
#ifndef COPYBENCH_PATTERN_H
#define COPYBENCH_PATTERN_H

#include <cstddef>
#include <cstdint>

namespace buffers {

constexpr size_t guard = 64;                // bytes of guard on each side
constexpr unsigned char guard_byte = 0xA5;  // odd, so never a pattern byte
constexpr unsigned char marker_byte = 0x5B; // odd too, for other bytes a copy must leave alone

// Bytes that differ from their neighbours and from the guard, none of them
// zero, so that a copy of the wrong length, from the wrong place, of the
// wrong width or not made at all cannot match by accident: eight at a time
// from a xorshift generator started from seed, each byte even with bit 1
// set.
inline void fill_pattern(unsigned char *p, size_t n, uint64_t seed = 0)
{
	uint64_t x = 0x9E3779B97F4A7C15u ^ (seed * 0xD1B54A32D192ED03u);
	if (x == 0)
		x = 1; // the one state the generator never leaves
	for (size_t i = 0; i < n; i += 8) {
		x ^= x << 13, x ^= x >> 7, x ^= x << 17;
		uint64_t bytes = (x & 0xFEFEFEFEFEFEFEFEu) | 0x0202020202020202u;
		if (n - i >= 8)
			__builtin_memcpy(p + i, &bytes, 8); // a store, not a call
		else
			for (size_t j = i; j < n; j++, bytes >>= 8)
				p[j] = (unsigned char)bytes;
	}
}

} // namespace buffers

#endif
