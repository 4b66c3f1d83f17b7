// buffers.h on Windows: memory from VirtualAlloc, inaccessible pages
// (PAGE_NOACCESS) around the buffers of the copy check, and a vectored
// exception handler that names the buffer an access missed.

#include "buffers.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <windows.h>

#include "system_windows.h"

namespace buffers {
namespace {

size_t round_to_pages(size_t n) { return (n + page - 1) / page * page; }

size_t span_of(size_t size, size_t src_offset) { return round_to_pages(size + src_offset + 2 * guard); }

void *map(size_t length, std::string &error)
{
	void *p = VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
	if (!p)
		error = "cannot allocate " + std::to_string(length) + " bytes: " + last_error();
	return p;
}

check_result guarded_copy(copy_fn copy, size_t size, size_t src_offset, size_t dest_offset)
{
	mapping m(size, src_offset, dest_offset);
	if (!m)
		return {check_result::could_not_run, m.error};
	fill_pattern(m.src, size);
	memset(m.dest - guard, guard_byte, size + 2 * guard);
	copy(m.dest, m.src, (long long)size);
	for (size_t i = 0; i < guard; i++) {
		if (m.dest[-1 - (ptrdiff_t)i] != guard_byte)
			return {check_result::wrong_copy, "writes outside the destination, before its start"};
		if (m.dest[size + i] != guard_byte)
			return {check_result::wrong_copy, "writes outside the destination, past its end"};
	}
	std::string wrong = compare_copy(m.dest, m.src, size);
	return {wrong.empty() ? check_result::right : check_result::wrong_copy, wrong};
}

// [no access][source pages][no access][no access][destination pages][no
// access]: a fault in each inaccessible page says which buffer it missed.
struct fenced {
	unsigned char *base = nullptr;
	size_t pages = 0, length = 0;
	std::string error;

	explicit fenced(size_t size) : pages(round_to_pages(size)), length(2 * pages + 4 * page)
	{
		base = static_cast<unsigned char *>(map(length, error));
		DWORD old;
		if (base && !(VirtualProtect(base, page, PAGE_NOACCESS, &old) &&
			      VirtualProtect(src_end(), 2 * page, PAGE_NOACCESS, &old) &&
			      VirtualProtect(dest_end(), page, PAGE_NOACCESS, &old))) {
			error = "cannot make a page inaccessible: " + last_error();
			VirtualFree(base, 0, MEM_RELEASE);
			base = nullptr;
		}
	}
	~fenced()
	{
		if (base)
			VirtualFree(base, 0, MEM_RELEASE);
	}
	fenced(const fenced &) = delete;
	fenced &operator=(const fenced &) = delete;
	unsigned char *src_start() const { return base + page; }
	unsigned char *src_end() const { return src_start() + pages; }
	unsigned char *dest_start() const { return src_end() + 2 * page; }
	unsigned char *dest_end() const { return dest_start() + pages; }
	bool inaccessible(const unsigned char *at) const
	{
		return (at >= base && at < src_start()) || (at >= src_end() && at < dest_start()) ||
		       (at >= dest_end() && at < dest_end() + page);
	}

	// Which inaccessible page at is in, said of the copy that touched it.
	const char *outside(const unsigned char *at) const
	{
		if (at >= base && at < src_start())
			return "reads outside the source, before its start";
		if (at >= src_end() && at < src_end() + page)
			return "reads outside the source, past its end";
		if (at >= dest_start() - page && at < dest_start())
			return "writes outside the destination, before its start";
		return "writes outside the destination, past its end";
	}
};

// The fenced copy in progress on this thread, for the exception handler,
// which can reach it no other way.
struct fault_trap {
	const fenced *f;
	const unsigned char *address; // the first inaccessible byte touched
};
thread_local fault_trap *trap;

// An access to one of the trap's inaccessible pages is noted, and the page
// made accessible so that the copy runs on to its end: what it did first
// is what is reported.  Any other exception is not this handler's.
LONG CALLBACK on_fault(EXCEPTION_POINTERS *e)
{
	const EXCEPTION_RECORD *r = e->ExceptionRecord;
	if (!trap || r->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || r->NumberParameters < 2)
		return EXCEPTION_CONTINUE_SEARCH;
	const unsigned char *at = reinterpret_cast<const unsigned char *>(r->ExceptionInformation[1]);
	if (!trap->f->inaccessible(at))
		return EXCEPTION_CONTINUE_SEARCH;
	if (!trap->address)
		trap->address = at;
	DWORD old;
	if (!VirtualProtect(const_cast<unsigned char *>(at), 1, PAGE_READWRITE, &old))
		return EXCEPTION_CONTINUE_SEARCH;
	return EXCEPTION_CONTINUE_EXECUTION;
}

// Copies size bytes from src to dest in f, where an access outside either
// faults; what it did wrong, or an empty string.
std::string fenced_copy(copy_fn copy, const fenced &f, unsigned char *dest, unsigned char *src, size_t size)
{
	fill_pattern(src, size);
	fault_trap here{&f, nullptr};
	void *handler = AddVectoredExceptionHandler(1, on_fault);
	if (!handler)
		return "cannot watch the inaccessible pages: " + last_error();
	trap = &here;
	copy(dest, src, (long long)size);
	trap = nullptr;
	RemoveVectoredExceptionHandler(handler);
	if (here.address)
		return f.outside(here.address);
	return compare_copy(dest, src, size);
}

} // namespace

// Windows has no madvise: pages::advice gives 0 there.
mapping::mapping(size_t size, size_t src_offset, size_t dest_offset, int)
{
	size_t span = span_of(size, src_offset);
	length = 2 * span + 2 * page;
	base = static_cast<unsigned char *>(map(length, error));
	if (!base)
		return;
	src = base + src_offset;
	dest = base + span + page + page / 2 + dest_offset;
}

mapping::~mapping()
{
	if (base)
		VirtualFree(base, 0, MEM_RELEASE);
}

size_t mapped_bytes(size_t size) { return 2 * span_of(size, page) + 2 * page; }

std::string compare_copy(const unsigned char *dest, const unsigned char *src, size_t size)
{
	if (memcmp(dest, src, size) == 0)
		return "";
	size_t i = 0;
	while (dest[i] == src[i])
		i++;
	return "copy is wrong at byte " + std::to_string(i) + " of " + std::to_string(size);
}

check_result check_copy(copy_fn copy, size_t size, size_t src_offset, size_t dest_offset)
{
	// Fenced first: an access outside the buffers faults only there.  The
	// buffers' starts against the pages before them, then their ends against
	// the pages after them: one layout when size fills whole pages.  Each
	// layout in fresh pages, as a fault leaves its page accessible.
	for (bool at_end : {false, true}) {
		if (at_end && size % page == 0)
			break;
		fenced f(size);
		if (!f.base)
			return {check_result::could_not_run, f.error};
		std::string wrong = at_end ? fenced_copy(copy, f, f.dest_end() - size, f.src_end() - size, size)
					   : fenced_copy(copy, f, f.dest_start(), f.src_start(), size);
		if (!wrong.empty())
			return {check_result::wrong_copy, wrong};
	}
	return guarded_copy(copy, size, src_offset, dest_offset);
}

mapping &mapping_pool::get(size_t n, size_t so, size_t dof)
{
	clock++;
	for (held &h : pool)
		if (h.size == n && h.src_offset == so && h.dest_offset == dof) {
			h.used = clock;
			return *h.m;
		}
	make_room(mapped_bytes(n));
	auto m = std::make_unique<mapping>(n, so, dof);
	if (!*m) {
		failed = std::move(m); // kept only to say why
		return *failed;
	}
	// Every page in, not only the buffers': a way's masked or overlapping
	// move past a buffer's end into a page never touched takes an assist
	// that real buffers, amid other data, do not.
	memset(m->base, 0, m->length);
	fill_pattern(m->src, n);
	bytes += m->length;
	pool.push_back({n, so, dof, std::move(m), clock});
	return *pool.back().m;
}

void mapping_pool::make_room(size_t more)
{
	while (!pool.empty() && bytes + more > budget) {
		auto oldest = std::min_element(pool.begin(), pool.end(),
					       [](const held &a, const held &b) { return a.used < b.used; });
		bytes -= oldest->m->length;
		pool.erase(oldest);
	}
}

} // namespace buffers
