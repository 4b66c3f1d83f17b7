// Runs ways of the table one copy at a time, for the tests that look at a
// routine from outside: under gdb, which steps through each copy, and
// beside objdump, which reads the routines the listing names.
//
//   way_run --list
//	one line per way: name, needs, the routine's symbol, and "runs" or
//	"lacks" for whether this machine has what it needs, tab-separated
//   way_run [--offset=N] NAME COUNT...
//	one copy of each COUNT bytes by the way NAME, in order, to a
//	destination N bytes past a 64-byte boundary (0 unless told), from an
//	aligned source; exits 1 if a copy is wrong
//
// The symbols are the linker's, read back with dladdr: the program exports
// them (ENABLE_EXPORTS) so that they name the same routines in any program
// built from the table.

#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpu.h"
#include "ways.h"

namespace {

int list()
{
	for (const way &w : ways) {
		Dl_info info;
		if (!dladdr((void *)w.copy, &info) || !info.dli_sname || info.dli_saddr != (void *)w.copy) {
			std::fprintf(stderr, "way_run: no symbol for the routine of %s\n", w.name);
			return 1;
		}
		std::printf("%s\t%s\t%s\t%s\n", w.name, w.needs, info.dli_sname,
			    !*w.needs || machine::has(w.needs) ? "runs" : "lacks");
	}
	return 0;
}

// Fresh buffers for each copy, the source a pattern that no shifted or
// partial copy matches.
bool copy_once(const way &w, size_t offset, long long count)
{
	const size_t n = (size_t)count;
	std::vector<unsigned char> src_mem(n + 64), dst_mem(offset + n + 64);
	unsigned char *src = (unsigned char *)(((uintptr_t)src_mem.data() + 63) & ~(uintptr_t)63);
	unsigned char *dst = (unsigned char *)(((uintptr_t)dst_mem.data() + 63) & ~(uintptr_t)63) + offset;
	for (size_t i = 0; i < n; i++)
		src[i] = (unsigned char)(i * 7 + 1);

	void *ret = w.copy(dst, src, count);

	if (ret != dst + n || std::memcmp(dst, src, n) != 0) {
		std::fprintf(stderr, "way_run: %s copied %lld bytes wrong\n", w.name, count);
		return false;
	}
	return true;
}

// A whole decimal number below limit, or -1.
long long number(const char *s, long long limit)
{
	char *end;
	errno = 0;
	long long v = std::strtoll(s, &end, 10);
	return *s && !*end && !errno && v >= 0 && v < limit ? v : -1;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 2 && std::strcmp(argv[1], "--list") == 0)
		return list();
	int arg = 1;
	long long offset = 0;
	if (arg < argc && std::strncmp(argv[arg], "--offset=", 9) == 0)
		offset = number(argv[arg++] + 9, 64);
	if (arg + 1 >= argc || offset < 0) {
		std::fprintf(stderr, "usage: way_run --list | way_run [--offset=0-63] NAME COUNT...\n");
		return 2;
	}
	const way *w = nullptr;
	for (const way &candidate : ways)
		if (std::strcmp(candidate.name, argv[arg]) == 0)
			w = &candidate;
	if (!w) {
		std::fprintf(stderr, "way_run: no way named %s\n", argv[arg]);
		return 2;
	}
	if (*w->needs && !machine::has(w->needs)) {
		std::fprintf(stderr, "way_run: %s needs %s, which this machine lacks\n", w->name, w->needs);
		return 2;
	}
	for (arg++; arg < argc; arg++) {
		long long count = number(argv[arg], 1LL << 30);
		if (count < 0) {
			std::fprintf(stderr, "way_run: not a count: %s\n", argv[arg]);
			return 2;
		}
		if (!copy_once(*w, (size_t)offset, count))
			return 1;
	}
	return 0;
}
