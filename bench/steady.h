// The one clock the sweep times with, in seconds: the monotonic clock every
// thread and every --tune child reads alike, so that one process's start
// and another's end can be set side by side.
#ifndef COPYBENCH_STEADY_H
#define COPYBENCH_STEADY_H

#include <chrono>

namespace steady {

inline double now()
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace steady

#endif
