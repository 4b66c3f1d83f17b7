// pages.h on Linux: mincore, /proc/self/smaps and move_pages.

#include "pages.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "page.h"

namespace pages {
namespace {

uintptr_t page_of(const void *p) { return (uintptr_t)p / page * page; }

} // namespace

int advice(huge h) { return h == huge::never ? MADV_NOHUGEPAGE : h == huge::madvise ? MADV_HUGEPAGE : 0; }

const char *refused(huge) { return nullptr; }

std::string said(huge h)
{
	return h == huge::never ? "never" : h == huge::madvise ? "madvise" : "as the kernel's default";
}

size_t resident(const void *p, size_t n, size_t *total)
{
	uintptr_t start = page_of(p), end = ((uintptr_t)p + n + page - 1) / page * page;
	std::vector<unsigned char> in((end - start) / page);
	*total = in.size();
	if (mincore(reinterpret_cast<void *>(start), end - start, in.data()) != 0)
		return 0;
	size_t count = 0;
	for (unsigned char c : in)
		count += c & 1;
	return count;
}

double huge_share(const void *p)
{
	// Each mapping's header line is "start-end perms ...", its fields after.
	std::ifstream smaps("/proc/self/smaps");
	std::string line;
	bool inside = false;
	double size = -1, huge_kib = -1;
	while (std::getline(smaps, line)) {
		uintptr_t lo, hi;
		if (sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &lo, &hi) == 2 &&
		    line.find(':') > line.find(' ')) {
			if (inside)
				break;
			inside = (uintptr_t)p >= lo && (uintptr_t)p < hi;
			continue;
		}
		if (!inside)
			continue;
		unsigned long long kib;
		if (sscanf(line.c_str(), "Size: %llu kB", &kib) == 1)
			size = (double)kib;
		else if (sscanf(line.c_str(), "AnonHugePages: %llu kB", &kib) == 1)
			huge_kib = (double)kib;
	}
	return size > 0 && huge_kib >= 0 ? huge_kib / size : -1;
}

std::string nodes(const void *p, size_t n)
{
	std::vector<void *> at = sampled(p, n);
	std::vector<int> status(at.size());
	// glibc has no wrapper, and libnuma's would be a dependency for one
	// call: with no target nodes, move_pages moves nothing and says where
	// each page is.
	if (syscall(SYS_move_pages, 0, (unsigned long)at.size(), at.data(), nullptr, status.data(), 0) != 0)
		return std::string("unknown: move_pages: ") + strerror(errno);
	std::map<int, size_t> on;
	for (int s : status)
		on[s]++;
	// -EFAULT: no page of its own, as a source never written reads the
	// kernel's shared zero page.
	return nodes_said(on, at.size(),
			  [](int e) -> std::string { return e == -EFAULT ? "none (the zero page)" : strerror(-e); });
}

} // namespace pages
