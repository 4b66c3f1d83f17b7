// buffers_system.h on Windows: memory from VirtualAlloc, inaccessible pages
// (PAGE_NOACCESS), and a vectored exception handler that notes the first
// of them a copy touches.

#include "buffers_system.h"

#include <windows.h>

#include "last_error.h"

namespace buffers {
namespace {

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

} // namespace

void *map(size_t length, std::string &error)
{
	void *p = VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
	if (!p)
		error = "cannot allocate " + std::to_string(length) + " bytes: " + last_error();
	return p;
}

void unmap(void *p, size_t) { VirtualFree(p, 0, MEM_RELEASE); }

// Windows has no madvise: pages::advice gives 0 there.
void advise(void *, size_t, int) {}

std::string make_inaccessible(void *p, size_t n)
{
	DWORD old;
	return VirtualProtect(p, n, PAGE_NOACCESS, &old) ? "" : last_error();
}

const unsigned char *first_fault(copy_fn copy, const fenced &f, unsigned char *dest, unsigned char *src, size_t size,
				 std::string &why)
{
	fault_trap here{&f, nullptr};
	void *handler = AddVectoredExceptionHandler(1, on_fault);
	if (!handler) {
		why = "cannot watch the inaccessible pages: " + last_error();
		return nullptr;
	}
	trap = &here;
	copy(dest, src, (long long)size);
	trap = nullptr;
	RemoveVectoredExceptionHandler(handler);
	return here.address;
}

} // namespace buffers
