// The size of a page, 4 KiB, on every system the sweep runs on (x86-64
// Linux and Windows): the unit in which it lays out, guards and looks at
// memory.
#ifndef COPYBENCH_PAGE_H
#define COPYBENCH_PAGE_H

#include <cstddef>

inline constexpr size_t page = 4096;

#endif
