#include "host_speed.h"

#include "slices.h"
#include "steady.h"
#include "ways.h"

namespace host_speed {

namespace {

// Fixed, so that every stretch times the same work: 16 MiB, under a
// millisecond on any machine this runs on, in slices whose median leaves
// out a pause of the host's.
constexpr size_t bytes = size_t{64} * 1024;
constexpr long long copies = 256;

} // namespace

reference::reference() : b(bytes, 0, 0, 0) {}

double reference::rate()
{
	if (!b.m)
		return 0;
	unsigned char *dest = b.m.dest, *src = b.m.src;
	batch<libc_memcpy>(dest, src, bytes, copies); // the caches, as every warm trial finds them
	slices::timing took = slices::timed(slices::most, copies, 1.0, steady::now,
					    [&](long long n) { batch<libc_memcpy>(dest, src, bytes, n); });
	return (double)bytes * (double)copies / took.seconds;
}

} // namespace host_speed
