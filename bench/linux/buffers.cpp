// buffers_system.h on Linux: anonymous mappings, mprotect, and a SIGSEGV
// (or SIGBUS) handler that jumps out of the copy at its first fault.

#include "buffers_system.h"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>

#include <sys/mman.h>

namespace buffers {
namespace {

// The fenced copy in progress on this thread, for the fault handler, which
// can reach it no other way.
struct fault_trap {
	sigjmp_buf jump;
	const void *volatile address = nullptr; // set by the handler, read after the jump
};
thread_local fault_trap *trap;

void on_fault(int, siginfo_t *info, void *)
{
	trap->address = info->si_addr;
	siglongjmp(trap->jump, 1);
}

} // namespace

void *map(size_t length, std::string &error)
{
	void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p != MAP_FAILED)
		return p;
	error = "cannot map " + std::to_string(length) + " bytes: " + strerror(errno);
	return nullptr;
}

void unmap(void *p, size_t length) { munmap(p, length); }

// A kernel without transparent huge pages refuses the advice; the share of
// huge pages the run reports says what came of it.
void advise(void *p, size_t length, int advice) { madvise(p, length, advice); }

std::string make_inaccessible(void *p, size_t n) { return mprotect(p, n, PROT_NONE) == 0 ? "" : strerror(errno); }

const unsigned char *first_fault(copy_fn copy, const fenced &, unsigned char *dest, unsigned char *src, size_t size,
				 std::string &)
{
	fault_trap here;
	struct sigaction on {
	}, old_segv{}, old_bus{};
	on.sa_sigaction = on_fault;
	on.sa_flags = SA_SIGINFO;
	sigemptyset(&on.sa_mask);
	sigaction(SIGSEGV, &on, &old_segv);
	sigaction(SIGBUS, &on, &old_bus);
	trap = &here;
	if (sigsetjmp(here.jump, 1) == 0)
		copy(dest, src, (long long)size);
	trap = nullptr;
	sigaction(SIGSEGV, &old_segv, nullptr);
	sigaction(SIGBUS, &old_bus, nullptr);
	return static_cast<const unsigned char *>(here.address);
}

} // namespace buffers
