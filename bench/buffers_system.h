// What buffers.cpp asks of the system: memory, inaccessible pages, and a
// copy run so that a fault in them is caught and named; Linux's in
// linux/buffers.cpp, Windows's in windows/buffers.cpp.
#ifndef COPYBENCH_BUFFERS_SYSTEM_H
#define COPYBENCH_BUFFERS_SYSTEM_H

#include <cstddef>
#include <string>

#include "buffers.h"

namespace buffers {

// length bytes of fresh memory, readable and writable, or nullptr with why
// in error.
void *map(size_t length, std::string &error);
void unmap(void *p, size_t length);

// madvise's advice over the memory before any page of it is touched, where
// the system has it.
void advise(void *p, size_t length, int advice);

// [p, p + n) made inaccessible; why not, or "".
std::string make_inaccessible(void *p, size_t n);

// [no access][source pages][no access][no access][destination pages][no
// access]: a fault in each inaccessible page says which buffer it missed.
struct fenced {
	unsigned char *base = nullptr;
	size_t pages = 0, length = 0;
	std::string error;

	explicit fenced(size_t size);
	~fenced();
	fenced(const fenced &) = delete;
	fenced &operator=(const fenced &) = delete;
	unsigned char *src_start() const { return base + page; }
	unsigned char *src_end() const { return src_start() + pages; }
	unsigned char *dest_start() const { return src_end() + 2 * page; }
	unsigned char *dest_end() const { return dest_start() + pages; }
	bool inaccessible(const unsigned char *at) const;
	// Which inaccessible page at is in, said of the copy that touched it.
	const char *outside(const unsigned char *at) const;
};

// Copies size bytes from src to dest in f; the first byte outside both
// that the copy touched, or nullptr, or why it could not watch in why.
const unsigned char *first_fault(copy_fn copy, const fenced &f, unsigned char *dest, unsigned char *src, size_t size,
				 std::string &why);

} // namespace buffers

#endif
