// Several ways checked in one set of buffers: each must get the verdict it
// would alone, whatever way came before it, as the buffers now outlive one
// way's check.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "buffers.h"
#include "page.h"

namespace {

void *right(void *dest, void *src, long long count)
{
	return static_cast<char *>(memcpy(dest, src, (size_t)count)) + count;
}

// Copies nothing where the destination starts a page, as in the checks'
// first layout; right everywhere else.
void *nothing_when_page_aligned(void *dest, void *src, long long count)
{
	if ((reinterpret_cast<uintptr_t>(dest) & (page - 1)) == 0)
		return static_cast<char *>(dest) + count;
	return right(dest, src, count);
}

// Reads the byte before the source: faults in the first layout, which may
// leave that page accessible to the next way.
void *reads_before_start(void *dest, void *src, long long count)
{
	volatile unsigned char before = static_cast<unsigned char *>(src)[-1];
	(void)before;
	return right(dest, src, count);
}

TEST(CheckCopies, EachWayItsOwnVerdictWhateverCameBefore)
{
	using r = buffers::check_result;
	const struct {
		size_t size;
		std::vector<copy_fn> ways;
		std::vector<int> want; // right, wrong_copy
	} table[] = {
		// a way that copies nothing after one that copied right: the first
		// one's copy must not pass for its own
		{3 * page, {right, nothing_when_page_aligned}, {r::right, r::wrong_copy}},
		{1000, {right, nothing_when_page_aligned, right}, {r::right, r::wrong_copy, r::right}},
		// after a way that faulted, fresh pages: the next read outside is
		// still caught, and a right way still right
		{1000, {reads_before_start, reads_before_start, right}, {r::wrong_copy, r::wrong_copy, r::right}},
		{2 * page,
		 {right, reads_before_start, right, nothing_when_page_aligned},
		 {r::right, r::wrong_copy, r::right, r::wrong_copy}},
	};
	for (const auto &c : table) {
		std::vector<r> got = buffers::check_copies(c.ways, c.size, 1, 3);
		ASSERT_EQ(got.size(), c.want.size());
		for (size_t i = 0; i < got.size(); i++)
			EXPECT_EQ(got[i].failure, c.want[i])
				<< "way " << i << " of " << got.size() << " at " << c.size << " bytes: " << got[i].why;
	}
}

} // namespace
