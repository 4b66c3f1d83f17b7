// The memory a copy is timed in, and the checks that a way copies right
// before any of its copies is timed.
#ifndef COPYBENCH_BUFFERS_H
#define COPYBENCH_BUFFERS_H

#include <cstddef>
#include <string>
#include <vector>

#include "page.h"
#include "pattern.h"
#include "ways.h"

namespace buffers {

// Source and destination in one fresh anonymous mapping.  The source starts
// src_offset bytes past a page boundary and the destination half a page
// plus dest_offset past one, so that the destination lies about 2 KiB past
// the source modulo 4 KiB, far from the few dozen bytes in which 4 KiB
// aliasing stalls string moves (see docs/measured.md), which would otherwise be
// what is measured.  Guard bytes fit on both sides of the destination.
struct mapping {
	unsigned char *base = nullptr;
	size_t length = 0;
	unsigned char *src = nullptr, *dest = nullptr;
	std::string error; // why there is no mapping

	// advice, when not 0, is given to madvise over the whole mapping
	// before any page of it is touched: MADV_HUGEPAGE or MADV_NOHUGEPAGE.
	mapping(size_t size, size_t src_offset, size_t dest_offset, int advice = 0);
	~mapping();
	mapping(const mapping &) = delete;
	mapping &operator=(const mapping &) = delete;
	explicit operator bool() const { return base != nullptr; }
};

// The bytes a mapping for a copy of size bytes takes, both buffers, at
// least.
size_t mapped_bytes(size_t size);

// What is wrong with dest as a copy of src, or an empty string.
std::string compare_copy(const unsigned char *dest, const unsigned char *src, size_t size);

// What a copy of size bytes with the way does wrong, or an empty string;
// it maps no more than mapped_bytes(size) at a time.
// Copies the pattern at the offsets given with guard bytes on both sides of
// the destination; then with each buffer's first byte right after an
// inaccessible page, and with each one's last byte right before one, so
// that an access outside either, a read included, faults and is named.
struct check_result {
	enum { right, wrong_copy, could_not_run } failure = right;
	std::string why;
};
check_result check_copy(copy_fn copy, size_t size, size_t src_offset, size_t dest_offset);

// The same check of each of several ways, in one set of mappings made for
// all of them (anew only after a way that went wrong): mapping and first
// touching them for every way took most of a default run's first visits,
// at 128 MiB.  Each way's result, in the order given.
std::vector<check_result> check_copies(const std::vector<copy_fn> &copies, size_t size, size_t src_offset,
				       size_t dest_offset);

} // namespace buffers

#endif
