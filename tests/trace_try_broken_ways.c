/* Ways that are wrong in one way each, built into the tests' twin of the
 * tracer and of its --try library (copybench-trace-broken), to show that
 * the checking mode names the way, the size and the offsets of the first
 * wrong call.  Each is copybench's REP MOVSB but for its one fault. */
#include "functs.h"
#include "try_extra_ways.h"

#include <stdint.h>

static void *drops_last_byte(void *dest, void *src, long long count)
{
	_memcpy(dest, src, count > 0 ? count - 1 : 0);
	return (char *)dest + count;
}

/* Right from 8-byte aligned addresses only. */
static void *wrong_when_unaligned(void *dest, void *src, long long count)
{
	_memcpy(dest, src, count);
	if (count > 0 && (((uintptr_t)dest | (uintptr_t)src) & 7))
		((unsigned char *)dest)[0] ^= 0xFF;
	return (char *)dest + count;
}

/* Right below 4 KiB; from there one byte in the middle is wrong. */
static void *wrong_from_4k(void *dest, void *src, long long count)
{
	_memcpy(dest, src, count);
	if (count >= 4096)
		((unsigned char *)dest)[count / 2] ^= 0x01;
	return (char *)dest + count;
}

/* Right bytes, but the end it returns is the start. */
static void *returns_its_start(void *dest, void *src, long long count)
{
	_memcpy(dest, src, count);
	return dest;
}

static const struct try_extra_way broken[] = {
	{"drops_last_byte", drops_last_byte},
	{"wrong_when_unaligned", wrong_when_unaligned},
	{"wrong_from_4k", wrong_from_4k},
	{"returns_its_start", returns_its_start},
};

const struct try_extra_way *const try_extra_ways = broken;
const unsigned try_extra_way_count = sizeof broken / sizeof broken[0];
