// What copybench-sweep reads about the Windows machine it runs on.  What
// the processor can do is bench/cpu.cpp's, read the same way on every
// x86-64 system; the rest is Windows's own answer.  Windows has no
// transparent huge pages and no glibc: nothing stands in their place here.

#include "machine.h"

#include "counters.h"
#include "cpu.h"
#include "page.h"
#include "windows/runtime_ways.h"

#include <string>
#include <vector>

#include <windows.h>

namespace machine {

namespace {

// Wine's version, where the process runs under Wine; "" on Windows.
std::string wine_version()
{
	HMODULE ntdll = GetModuleHandleA("ntdll.dll");
	auto get = reinterpret_cast<const char *(*)()>(
		reinterpret_cast<void (*)()>(ntdll ? GetProcAddress(ntdll, "wine_get_version") : nullptr));
	return get ? get() : "";
}

std::string os_version()
{
	// GetVersionEx tells a program what its manifest lets it see;
	// RtlGetVersion tells the truth.
	RTL_OSVERSIONINFOW v{};
	v.dwOSVersionInfoSize = sizeof v;
	HMODULE ntdll = GetModuleHandleA("ntdll.dll");
	auto get = reinterpret_cast<LONG(WINAPI *)(RTL_OSVERSIONINFOW *)>(
		reinterpret_cast<void (*)()>(ntdll ? GetProcAddress(ntdll, "RtlGetVersion") : nullptr));
	if (!get || get(&v) != 0)
		return "unknown: RtlGetVersion failed";
	std::string s = "Windows " + std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) +
			" build " + std::to_string(v.dwBuildNumber);
	std::string wine = wine_version();
	return wine.empty() ? s : s + ", as Wine " + wine + " presents it";
}

std::string cpu_affinity()
{
	DWORD_PTR process, system;
	if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
		return "unknown: GetProcessAffinityMask failed";
	int online = 0;
	for (DWORD_PTR m = system; m; m &= m - 1)
		online++;
	if (process == system)
		return "not pinned: all " + std::to_string(online) + " CPUs of the processor group";
	std::string list;
	for (int cpu = 0; cpu < (int)(8 * sizeof process); cpu++) {
		if (!(process >> cpu & 1))
			continue;
		int last = cpu;
		while (last + 1 < (int)(8 * sizeof process) && (process >> (last + 1) & 1))
			last++;
		list += (list.empty() ? "" : ",") + std::to_string(cpu) +
			(last > cpu ? "-" + std::to_string(last) : "");
		cpu = last;
	}
	return "pinned to CPU " + list;
}

std::string size_name(DWORD n)
{
	return n % (1 << 20) == 0 ? std::to_string(n >> 20) + " MiB"
	       : n % 1024 == 0    ? std::to_string(n >> 10) + " KiB"
				  : std::to_string(n) + " B";
}

// Each cache level and kind once, with its size and how many there are.
std::string caches()
{
	DWORD length = 0;
	GetLogicalProcessorInformationEx(RelationCache, nullptr, &length);
	std::vector<unsigned char> buf(length);
	auto *first = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX *>(buf.data());
	if (!length || !GetLogicalProcessorInformationEx(RelationCache, first, &length))
		return "unknown: GetLogicalProcessorInformationEx failed";
	struct kind {
		int level;
		PROCESSOR_CACHE_TYPE type;
		DWORD size;
		int count;
	};
	std::vector<kind> kinds;
	for (DWORD at = 0; at < length;) {
		auto *r = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX *>(buf.data() + at);
		const CACHE_RELATIONSHIP &c = r->Cache;
		bool seen = false;
		for (kind &k : kinds)
			if (k.level == c.Level && k.type == c.Type && k.size == c.CacheSize)
				seen = true, k.count++;
		if (!seen)
			kinds.push_back({c.Level, c.Type, c.CacheSize, 1});
		at += r->Size;
	}
	std::string s;
	for (const kind &k : kinds) {
		const char *type = k.type == CacheData          ? "d"
				   : k.type == CacheInstruction ? "i"
				   : k.type == CacheUnified     ? ""
								: "?";
		s += (s.empty() ? "" : ", ") + ("L" + std::to_string(k.level)) + type + " " + size_name(k.size) + " x" +
		     std::to_string(k.count);
	}
	return s;
}

// The C runtimes whose memcpy the sweep times: its own, and those it loads.
std::string c_runtimes()
{
	std::string s = "msvcrt.dll (the sweep's own: memcpy, memmove)";
	for (const way &w : runtime_ways) {
		std::string from = loaded_from(w);
		s += std::string("; ") + dll_of(w) + (from.empty() ? ": not on this system" : ": " + from);
	}
	if (!wine_version().empty())
		s += "; under Wine every one of them is Wine's own builtin DLL, not Microsoft's";
	return s;
}

// Whether the process's page-fault count moves: it must when fresh pages
// are first touched.  Wine does not keep the count.
std::string page_fault_count()
{
	constexpr size_t pages = 64;
	auto *p = static_cast<volatile unsigned char *>(
		VirtualAlloc(nullptr, pages * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
	if (!p)
		return "unknown: VirtualAlloc failed";
	double before = page_faults();
	for (size_t i = 0; i < pages; i++)
		p[i * page] = 1;
	double after = page_faults();
	VirtualFree(const_cast<unsigned char *>(p), 0, MEM_RELEASE);
	if (after - before >= pages)
		return "the process's own count (GetProcessMemoryInfo)";
	std::string said = "not kept here: the process's count (GetProcessMemoryInfo) rose by " +
			   std::to_string((long long)(after - before)) + " as " + std::to_string(pages) +
			   " fresh pages were first touched, so page_faults_per_copy says nothing";
	return wine_version().empty() ? said : said + " (Wine keeps no such count)";
}

// Where the node of each page of a run with threads comes from.  Wine
// answers QueryWorkingSetEx from /proc/self/pagemap, which tells whether a
// page is in memory but holds no node.
std::string page_nodes_from()
{
	return wine_version().empty() ? "QueryWorkingSetEx"
				      : "not told: Wine answers QueryWorkingSetEx from the kernel's page map, which "
					"holds no node, so every page in memory reads node 0";
}

} // namespace

std::vector<std::pair<std::string, std::string>> context()
{
	std::vector<std::pair<std::string, std::string>> lines = cpu_context(read_cpu());
	lines.insert(lines.end(), {
					  {"cpu_affinity", cpu_affinity()},
					  {"cpu_caches", caches()},
					  {"os", os_version()},
					  {"libc", c_runtimes()},
					  {"page_faults", page_fault_count()},
					  {"page_nodes_from", page_nodes_from()},
				  });
	return lines;
}

std::vector<std::pair<std::string, std::string>> same_code()
{
	// The runtime the program links, as its calls reach it.
	HMODULE runtime = GetModuleHandleA("msvcrt.dll");
	FARPROC memmove_code = runtime ? GetProcAddress(runtime, "memmove") : nullptr;
	if (memmove_code && memmove_code == GetProcAddress(runtime, "memcpy"))
		return {{"memmove", "memcpy"}};
	return {};
}

} // namespace machine
