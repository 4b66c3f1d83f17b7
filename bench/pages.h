// What the system says of a buffer's pages: whether they are in memory, on
// which node, and how much of them huge pages back; and the advice on huge
// pages a buffer is given before its first touch.  Linux's answers are in
// linux/pages.cpp, Windows's in windows/pages.cpp.
#ifndef COPYBENCH_PAGES_H
#define COPYBENCH_PAGES_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace pages {

// --hugepages: none given, never (MADV_NOHUGEPAGE) or madvise (MADV_HUGEPAGE).
enum class huge { as_kernel, never, madvise };

// The madvise advice for the choice, 0 for none.
int advice(huge h);

// Why this system refuses the choice, in a line, or nullptr.
const char *refused(huge h);

// The choice and what comes of it, for the run's context.
std::string said(huge h);

// The pages of [p, p + n) that are in memory, and how many pages that is in
// all.
size_t resident(const void *p, size_t n, size_t *total);

// The share of the mapping holding p that huge pages back, or -1 where the
// system does not say.
double huge_share(const void *p);

// The memory nodes the pages of [p, p + n) are on, for up to 1024 pages
// spread over it: "node 0", or "nodes 0 (75%), 1 (25%)", or why it cannot
// say.
std::string nodes(const void *p, size_t n);

// The pages nodes() asks about: up to 1024 spread over [p, p + n).
std::vector<void *> sampled(const void *p, size_t n);

// nodes()'s words for of pages, counted by node (on[node]) or, for a page on
// none, by a negative code that off_node names.
std::string nodes_said(const std::map<int, size_t> &on, size_t of, std::string (*off_node)(int));

} // namespace pages

#endif
