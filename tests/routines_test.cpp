// The copy routines against a reference copy: every count of interest at
// every source and destination offset within a quadword, with guard bytes
// on both sides of the destination.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "functs.h"

namespace {

using copy_fn = void *(*)(void *, void *, long long);

struct routine {
	const char *name;
	copy_fn fn;
};

void PrintTo(const routine &r, std::ostream *os) { *os << r.name; }

const routine routines[] = {
	{"movsb", _memcpy},
	{"movsd", _memcpy_l},
	{"loop8", _memcpy_q},
};

// Counts that reach each branch of each routine: nothing at all, a tail
// only (1-3 for the doubleword routine, 1-7 for the quadword one), a bulk
// part only (multiples of 4 and 8), both, and sizes past a page and the
// program's own 64 KiB.
const long long counts[] = {
	0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 15, 16, 17, 31, 64, 255,
	4095, 4096, 4097, 65535, 65536, 65537, 65536 + 13, 1 << 20,
	(1 << 20) + 7, 3 * 1048576 + 4093,
};

constexpr size_t guard = 64;
constexpr unsigned char guard_byte = 0xA5;
constexpr unsigned char fill_byte = 0x5A;

// Bytes that differ from their neighbours, from the guard and from the fill,
// so that a copy from the wrong place, of the wrong width or in the wrong
// order cannot match by accident.
void fill_pattern(unsigned char *p, size_t n, uint32_t seed)
{
	uint32_t x = seed;
	for (size_t i = 0; i < n; i++) {
		x = x * 1664525u + 1013904223u;
		unsigned char b = (unsigned char)(x >> 24);
		p[i] = (b == guard_byte || b == fill_byte) ? (unsigned char)(b + 1) : b;
	}
}

// Index of the first byte where a and b differ, or n.
size_t first_difference(const unsigned char *a, const unsigned char *b, size_t n)
{
	size_t i = 0;
	while (i < n && a[i] == b[i])
		i++;
	return i;
}

class Routines : public ::testing::TestWithParam<std::tuple<routine, long long>> {};

TEST_P(Routines, CopyExactlyCountBytesAtEveryOffset)
{
	const routine r = std::get<0>(GetParam());
	const size_t n = (size_t)std::get<1>(GetParam());

	// One allocation for each side, 64-byte aligned at offset 0, so that the
	// offsets below are real misalignments.
	std::vector<unsigned char> src_mem(n + 8 + 64), src_copy(n + 8);
	std::vector<unsigned char> dst_mem(guard + n + 8 + guard + 64);
	unsigned char *src_base = (unsigned char *)(((uintptr_t)src_mem.data() + 63) & ~(uintptr_t)63);
	unsigned char *dst_base = (unsigned char *)(((uintptr_t)dst_mem.data() + 63) & ~(uintptr_t)63);
	fill_pattern(src_base, n + 8, (uint32_t)n);
	std::memcpy(src_copy.data(), src_base, n + 8);

	for (size_t so = 0; so < 8; so++) {
		for (size_t dof = 0; dof < 8; dof++) {
			SCOPED_TRACE(std::string(r.name) + " count " + std::to_string(n) +
				     " src offset " + std::to_string(so) +
				     " dest offset " + std::to_string(dof));
			// [guard][dof bytes + count + rest of 8][guard], all marked.
			unsigned char *area = dst_base;
			std::memset(area, guard_byte, guard);
			std::memset(area + guard, fill_byte, n + 8);
			std::memset(area + guard + n + 8, guard_byte, guard);
			unsigned char *dst = area + guard + dof;
			unsigned char *src = src_base + so;

			void *ret = r.fn(dst, src, (long long)n);

			ASSERT_EQ(ret, (void *)(dst + n)) << "result is not dest + count";
			size_t at = first_difference(dst, src, n);
			ASSERT_EQ(at, n) << "copy differs at byte " << at;
			for (size_t i = 0; i < guard; i++)
				ASSERT_EQ(area[i], guard_byte) << "wrote below dest, at " << (ptrdiff_t)i - (ptrdiff_t)(guard + dof);
			for (size_t i = guard; i < guard + dof; i++)
				ASSERT_EQ(area[i], fill_byte) << "wrote below dest, at " << (ptrdiff_t)i - (ptrdiff_t)(guard + dof);
			for (size_t i = guard + dof + n; i < guard + n + 8; i++)
				ASSERT_EQ(area[i], fill_byte) << "wrote past dest + count, at " << i - guard - dof;
			for (size_t i = guard + n + 8; i < 2 * guard + n + 8; i++)
				ASSERT_EQ(area[i], guard_byte) << "wrote past dest + count, at " << i - guard - dof;
			ASSERT_EQ(first_difference(src_base, src_copy.data(), n + 8), n + 8) << "source changed";
		}
	}
}

std::string case_name(const ::testing::TestParamInfo<Routines::ParamType> &info)
{
	return std::string(std::get<0>(info.param).name) + "_" +
	       std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(AllCounts, Routines,
			 ::testing::Combine(::testing::ValuesIn(routines),
					    ::testing::ValuesIn(counts)),
			 case_name);

} // namespace
