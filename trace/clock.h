// The program's wall time.
#pragma once

#include <cstdint>

uint64_t monotonic_ns();
