// Every way of copying against a reference copy: every count of interest at
// every source and destination offset within a quadword (within 64 bytes
// for the vector ways), with guard bytes on both sides of the destination.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cpu.h"
#include "every_way.h"
#include "pattern.h"
#include "ways.h"

namespace {

// Counts that reach each branch of each routine: nothing at all, a tail
// only (1-3 for the doubleword routine, 1-7 for the quadword one, up to 63
// for the vector loops), a bulk part only (multiples of 4, 8, 16, 32, 64),
// both, one either side of each vector width, and sizes past a page and the
// program's own 64 KiB.
// A table, laid out as one.
// clang-format off
const long long counts[] = {
	0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255,
	4095, 4096, 4097, 65535, 65536, 65537, 65536 + 13, 1 << 20, (1 << 20) + 7, 3 * 1048576 + 4093,
};
// clang-format on

// The vector ways are tried at every offset within 64 bytes; the others,
// and past 64 KiB every way, within a quadword and at the vector widths'
// edges.
std::vector<size_t> offsets_for(const way &w, size_t count)
{
	std::vector<size_t> offsets;
	bool vector = w.vector_bytes && count <= 65536 + 13;
	for (size_t o = 0; o < (vector ? 64 : 8); o++)
		offsets.push_back(o);
	if (w.vector_bytes && !vector)
		offsets.insert(offsets.end(), {15, 16, 31, 32, 33, 63});
	return offsets;
}

using buffers::fill_pattern;
using buffers::guard;
using buffers::guard_byte;
constexpr unsigned char fill_byte = buffers::marker_byte;

// Index of the first byte where a and b differ, or n.
size_t first_difference(const unsigned char *a, const unsigned char *b, size_t n)
{
	size_t i = 0;
	while (i < n && a[i] == b[i])
		i++;
	return i;
}

class Ways : public ::testing::TestWithParam<std::tuple<way, long long>> {};

TEST_P(Ways, CopyExactlyCountBytesAtEveryOffset)
{
	const way &w = std::get<0>(GetParam());
	const size_t n = (size_t)std::get<1>(GetParam());
	if (std::string why = cannot_run(w); !why.empty())
		GTEST_SKIP() << why;
	const std::vector<size_t> offsets = offsets_for(w, n);
	const size_t most = offsets.back() + 1;

	// One allocation for each side, 64-byte aligned at offset 0, so that the
	// offsets below are real misalignments.
	std::vector<unsigned char> src_mem(n + most + 64), src_copy(n + most);
	std::vector<unsigned char> dst_mem(guard + n + most + guard + 64);
	unsigned char *src_base = (unsigned char *)(((uintptr_t)src_mem.data() + 63) & ~(uintptr_t)63);
	unsigned char *dst_base = (unsigned char *)(((uintptr_t)dst_mem.data() + 63) & ~(uintptr_t)63);
	fill_pattern(src_base, n + most, (uint64_t)n);
	std::memcpy(src_copy.data(), src_base, n + most);

	for (size_t so : offsets) {
		for (size_t dof : offsets) {
			SCOPED_TRACE(std::string(w.name) + " count " + std::to_string(n) + " src offset " +
				     std::to_string(so) + " dest offset " + std::to_string(dof));
			// [guard][dof bytes + count + rest of the offsets' span][guard], all marked.
			unsigned char *area = dst_base;
			std::memset(area, guard_byte, guard);
			std::memset(area + guard, fill_byte, n + most);
			std::memset(area + guard + n + most, guard_byte, guard);
			unsigned char *dst = area + guard + dof;
			unsigned char *src = src_base + so;

			void *ret = w.copy(dst, src, (long long)n);

			ASSERT_EQ(ret, (void *)(dst + n)) << "result is not dest + count";
			if (std::memcmp(dst, src, n) != 0)
				FAIL() << "copy differs at byte " << first_difference(dst, src, n);
			for (size_t i = 0; i < guard; i++)
				ASSERT_EQ(area[i], guard_byte)
					<< "wrote below dest, at " << (ptrdiff_t)i - (ptrdiff_t)(guard + dof);
			for (size_t i = guard; i < guard + dof; i++)
				ASSERT_EQ(area[i], fill_byte)
					<< "wrote below dest, at " << (ptrdiff_t)i - (ptrdiff_t)(guard + dof);
			for (size_t i = guard + dof + n; i < guard + n + most; i++)
				ASSERT_EQ(area[i], fill_byte) << "wrote past dest + count, at " << i - guard - dof;
			for (size_t i = guard + n + most; i < 2 * guard + n + most; i++)
				ASSERT_EQ(area[i], guard_byte) << "wrote past dest + count, at " << i - guard - dof;
			if (std::memcmp(src_base, src_copy.data(), n + most) != 0)
				FAIL() << "source changed";
		}
	}
}

std::string case_name(const ::testing::TestParamInfo<Ways::ParamType> &info)
{
	return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(AllCounts, Ways,
			 ::testing::Combine(::testing::ValuesIn(every_way()), ::testing::ValuesIn(counts)), case_name);

} // namespace
