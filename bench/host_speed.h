// The host's speed of the moment, as one fixed copy finds it: memcpy of
// 64 KiB, warm and aligned, timed as each stretch of the run begins, so that
// a reader can tell a stretch in which the whole host ran slow from a way
// that did.
#ifndef COPYBENCH_HOST_SPEED_H
#define COPYBENCH_HOST_SPEED_H

#include "trials.h"

namespace host_speed {

class reference {
	trials::own_buffers b;

public:
	reference();
	// Bytes a second; 0 where its buffers could not be mapped.
	double rate();
};

} // namespace host_speed

#endif
