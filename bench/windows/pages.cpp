// pages.h on Windows: QueryWorkingSetEx says of each page whether it is in
// the process's working set, on which node, and whether a large page backs
// it.  Large pages are only for a process holding SeLockMemoryPrivilege and
// asking for them (MEM_LARGE_PAGES): the sweep neither holds nor asks.

#include "pages.h"

#include <cstdint>

#include <windows.h>

#include <psapi.h>

#include "page.h"
#include "last_error.h"

namespace pages {
namespace {

// The working-set entry of each page at, or nothing where Windows does not
// answer.
std::vector<PSAPI_WORKING_SET_EX_INFORMATION> asked(const std::vector<void *> &at)
{
	std::vector<PSAPI_WORKING_SET_EX_INFORMATION> info(at.size());
	for (size_t i = 0; i < at.size(); i++)
		info[i].VirtualAddress = at[i];
	if (!QueryWorkingSetEx(GetCurrentProcess(), info.data(), (DWORD)(info.size() * sizeof info[0])))
		info.clear();
	return info;
}

std::vector<void *> every_page(const void *p, size_t n)
{
	uintptr_t start = (uintptr_t)p / page * page, end = ((uintptr_t)p + n + page - 1) / page * page;
	std::vector<void *> at;
	for (uintptr_t a = start; a < end; a += page)
		at.push_back(reinterpret_cast<void *>(a));
	return at;
}

} // namespace

int advice(huge) { return 0; }

const char *refused(huge h)
{
	return h == huge::madvise ? "--hugepages=madvise: Windows backs memory with large pages only for a process "
				    "holding SeLockMemoryPrivilege that asks for them, and this build does neither"
				  : nullptr;
}

std::string said(huge h)
{
	return std::string(h == huge::never ? "never" : "not used") +
	       ": Windows backs memory with large pages only when asked (MEM_LARGE_PAGES, with "
	       "SeLockMemoryPrivilege), and the sweep does not ask";
}

size_t resident(const void *p, size_t n, size_t *total)
{
	std::vector<void *> at = every_page(p, n);
	*total = at.size();
	size_t count = 0;
	for (const auto &e : asked(at))
		count += e.VirtualAttributes.Valid;
	return count;
}

double huge_share(const void *p)
{
	MEMORY_BASIC_INFORMATION m;
	if (!VirtualQuery(p, &m, sizeof m))
		return -1;
	std::vector<PSAPI_WORKING_SET_EX_INFORMATION> info = asked(every_page(m.BaseAddress, m.RegionSize));
	if (info.empty())
		return -1;
	size_t large = 0;
	for (const auto &e : info)
		large += e.VirtualAttributes.Valid && e.VirtualAttributes.LargePage;
	return (double)large / (double)info.size();
}

std::string nodes(const void *p, size_t n)
{
	std::vector<PSAPI_WORKING_SET_EX_INFORMATION> info = asked(sampled(p, n));
	if (info.empty())
		return "unknown: QueryWorkingSetEx: " + last_error();
	// A page outside the working set has no node: -1.
	std::map<int, size_t> on;
	for (const auto &e : info)
		on[e.VirtualAttributes.Valid ? (int)e.VirtualAttributes.Node : -1]++;
	return nodes_said(on, info.size(), [](int) -> std::string { return "none (not in memory)"; });
}

} // namespace pages
