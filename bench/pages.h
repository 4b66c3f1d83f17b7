// What the Linux kernel says of a buffer's pages: whether they are in
// memory, on which node, and how much of them huge pages back; and the
// advice on huge pages a buffer is given before its first touch.
#ifndef COPYBENCH_PAGES_H
#define COPYBENCH_PAGES_H

#include <cstddef>
#include <string>

namespace pages {

// --hugepages: none given, never (MADV_NOHUGEPAGE) or madvise (MADV_HUGEPAGE).
enum class huge { as_kernel, never, madvise };

// The madvise advice for the choice, 0 for none.
int advice(huge h);

// The pages of [p, p + n) that are in memory (mincore), and how many pages
// that is in all.
size_t resident(const void *p, size_t n, size_t *total);

// The share of the mapping holding p that huge pages back, from
// /proc/self/smaps (AnonHugePages over Size), or -1 where it is not listed.
double huge_share(const void *p);

// The memory nodes the pages of [p, p + n) are on, as move_pages with no
// target reports them for up to 1024 pages spread over it: "node 0", or
// "nodes 0 (75%), 1 (25%)", or why it cannot say.
std::string nodes(const void *p, size_t n);

} // namespace pages

#endif
