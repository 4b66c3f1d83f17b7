// Ways that are wrong in one way each, linked into the sweep's test build in
// place of the program's none, to show that a wrong copy is reported as an
// error and never as a number; and one that copies right but pauses, to show
// what a trial stopped early reports.
#include "benchmarks.h"

#include <cstdint>

#ifdef __linux__
#include <sys/mman.h>

#include <ctime>
#endif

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

// Right copies that touch one byte farther outside a buffer than the guard
// bytes reach (64 and 300 bytes past its end or before its start): only an
// inaccessible page against that end shows them, also at sizes that leave
// part of a page beside the buffer.
enum class side { source_past_end, source_before_start, destination_past_end, destination_before_start };

template <side s, long long distance>
void *touches_outside(void *dest, void *src, long long count)
{
	void *copied = _memcpy(dest, src, count);
	auto *d = static_cast<volatile unsigned char *>(dest);
	auto *r = static_cast<volatile unsigned char *>(src);
	if (s == side::source_past_end)
		benchmark::DoNotOptimize(r[count + distance]);
	else if (s == side::source_before_start)
		benchmark::DoNotOptimize(r[-1 - distance]);
	else if (s == side::destination_past_end)
		d[count + distance] ^= 0xFF;
	else
		d[-1 - distance] ^= 0xFF;
	return copied;
}

#ifdef __linux__
// A right copy that takes one page fault, of a page given back just before,
// and pauses 30 ms every thousandth call: a warm trial of 1 ms that meets a
// pause has run past 16 times its length and stops early, and what it counted
// must still be stated per copy it made.
void *faults_and_pauses(void *dest, void *src, long long count)
{
	static auto *page = static_cast<unsigned char *>(
		mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	static long long calls;
	if (page == MAP_FAILED)
		return dest; // a wrong copy, which the check reports
	madvise(page, 4096, MADV_DONTNEED);
	*static_cast<volatile unsigned char *>(page) = 1;
	if (++calls % 1000 == 0) {
		timespec pause{0, 30'000'000};
		nanosleep(&pause, nullptr);
	}
	return _memcpy(dest, src, count);
}
#endif

constexpr way broken[] = {
	{"drops_last_byte", "copies one byte short", "", "#000000", "", "", false, 0, drops_last_byte},
	{"writes_past_end", "writes one byte past the end", "", "#000000", "", "", false, 0, writes_past_end},
	{"wrong_when_unaligned", "is wrong at odd addresses", "", "#000000", "", "", false, 0, wrong_when_unaligned},
	{"half_after_the_check", "copies half after the check", "", "#000000", "", "", false, 0, half_after_the_check},
	{"reads_past_end", "reads one byte past the source", "", "#000000", "", "", false, 0, reads_past_end},
	{"reads_before_start", "reads one byte before the source", "", "#000000", "", "", false, 0, reads_before_start},
	{"reads_64_past_end", "reads 64 bytes past the source's end", "", "#000000", "", "", false, 0,
	 touches_outside<side::source_past_end, 64>},
	{"reads_300_past_end", "reads 300 bytes past the source's end", "", "#000000", "", "", false, 0,
	 touches_outside<side::source_past_end, 300>},
	{"reads_64_before_start", "reads 64 bytes before the source", "", "#000000", "", "", false, 0,
	 touches_outside<side::source_before_start, 64>},
	{"reads_300_before_start", "reads 300 bytes before the source", "", "#000000", "", "", false, 0,
	 touches_outside<side::source_before_start, 300>},
	{"writes_64_past_end", "writes 64 bytes past the destination's end", "", "#000000", "", "", false, 0,
	 touches_outside<side::destination_past_end, 64>},
	{"writes_300_past_end", "writes 300 bytes past the destination's end", "", "#000000", "", "", false, 0,
	 touches_outside<side::destination_past_end, 300>},
	{"writes_64_before_start", "writes 64 bytes before the destination", "", "#000000", "", "", false, 0,
	 touches_outside<side::destination_before_start, 64>},
	{"writes_300_before_start", "writes 300 bytes before the destination", "", "#000000", "", "", false, 0,
	 touches_outside<side::destination_before_start, 300>},
#ifdef __linux__
	{"faults_and_pauses", "faults once a copy and pauses now and then", "", "#000000", "", "", false, 0,
	 faults_and_pauses},
#endif
};

} // namespace

std::vector<way_runner> extra_ways() { return runners_of<broken>(); }
