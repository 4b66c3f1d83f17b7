// Ways that are wrong in one way each, linked into the sweep's test build in
// place of the program's none, to show that a wrong copy is reported as an
// error and never as a number.
#include "benchmarks.h"

#include <cstdint>

namespace {

void *drops_last_byte(void *dest, void *src, long long count) { return _memcpy(dest, src, count > 0 ? count - 1 : 0); }

void *writes_past_end(void *dest, void *src, long long count)
{
	_memcpy(dest, src, count);
	static_cast<unsigned char *>(dest)[count] ^= 0xFF;
	return static_cast<unsigned char *>(dest) + count;
}

// Right from aligned addresses only: a check made at the wrong offsets
// passes it.
void *wrong_when_unaligned(void *dest, void *src, long long count)
{
	_memcpy(dest, src, count);
	if (((uintptr_t)dest | (uintptr_t)src) & 7)
		static_cast<unsigned char *>(dest)[0] ^= 0xFF;
	return static_cast<unsigned char *>(dest) + count;
}

// Right for the two copies that the check of a 4096-byte copy makes (one
// with the buffers against inaccessible pages, one with guard bytes); the
// copies after that move half the bytes.
void *half_after_the_check(void *dest, void *src, long long count)
{
	static int calls;
	_memcpy(dest, src, calls++ < 2 ? count : count / 2);
	return static_cast<unsigned char *>(dest) + count;
}

// Right copies that read one byte beyond the source, as an unmasked vector
// tail or an overlapping last load would: only an inaccessible page there
// shows it.
void *reads_past_end(void *dest, void *src, long long count)
{
	benchmark::DoNotOptimize(static_cast<volatile unsigned char *>(src)[count]);
	return _memcpy(dest, src, count);
}

void *reads_before_start(void *dest, void *src, long long count)
{
	benchmark::DoNotOptimize(static_cast<volatile unsigned char *>(src)[-1]);
	return _memcpy(dest, src, count);
}

constexpr way broken[] = {
	{"drops_last_byte", "copies one byte short", "", "#000000", "", "", false, 0, drops_last_byte},
	{"writes_past_end", "writes one byte past the end", "", "#000000", "", "", false, 0, writes_past_end},
	{"wrong_when_unaligned", "is wrong at odd addresses", "", "#000000", "", "", false, 0, wrong_when_unaligned},
	{"half_after_the_check", "copies half after the check", "", "#000000", "", "", false, 0, half_after_the_check},
	{"reads_past_end", "reads one byte past the source", "", "#000000", "", "", false, 0, reads_past_end},
	{"reads_before_start", "reads one byte before the source", "", "#000000", "", "", false, 0, reads_before_start},
};

} // namespace

std::vector<way_runner> extra_ways() { return runners_of<broken>(); }
