// Evicting a buffer from every cache level, for the copies timed from
// memory that is mapped and touched but not cached.
#ifndef COPYBENCH_FLUSH_H
#define COPYBENCH_FLUSH_H

#include <cstddef>

namespace flush {

// The instruction used, CLFLUSHOPT where CPUID lists it, CLFLUSH where only
// that; nullptr where neither.
const char *instruction();

// Writes back and evicts every line of [p, p + n) from every cache level,
// then fences, so that no later load or store finds any of it cached.
void evict(const void *p, size_t n);

} // namespace flush

#endif
