// What copybench-sweep reads about the machine it runs on.  What the
// processor can do is read the same way on every x86-64 system, and the
// routine tests use it on Windows too; the rest is Linux's.

#include "machine.h"

#include <algorithm>
#include <cerrno>
#include <cpuid.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#ifdef __linux__
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <link.h>
#include <sched.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;
#endif

namespace machine {
namespace {

struct cpuid_regs {
	unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// The highest leaf of the range leaf is in (basic, or extended from
// 0x80000000); the compilers' headers disagree on the type they return.
unsigned highest_leaf(unsigned leaf) { return (unsigned)__get_cpuid_max(leaf & 0x80000000u, nullptr); }

cpuid_regs cpuid(unsigned leaf, unsigned subleaf = 0)
{
	cpuid_regs r;
	if (highest_leaf(leaf) >= leaf)
		__cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
	return r;
}

// The register state the kernel saves across a context switch, from XCR0.
uint64_t saved_state()
{
	if (!(cpuid(1).ecx & bit_OSXSAVE))
		return 0;
	uint32_t lo, hi;
	__asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
	return (uint64_t)hi << 32 | lo;
}

constexpr uint64_t ymm_state = 0x6;  // SSE and AVX state
constexpr uint64_t zmm_state = 0xE6; // and the opmask and upper ZMM state

// The processor features a copy may care about, where CPUID keeps them.
struct feature {
	const char *name;
	unsigned leaf, subleaf;
	unsigned cpuid_regs::*reg;
	unsigned bit;
	uint64_t state; // register state the kernel must save for it to be usable
};

const feature features[] = {
	{"sse2", 1, 0, &cpuid_regs::edx, 26, 0},
	{"avx2", 7, 0, &cpuid_regs::ebx, 5, ymm_state},
	{"avx512f", 7, 0, &cpuid_regs::ebx, 16, zmm_state},
	{"avx512bw", 7, 0, &cpuid_regs::ebx, 30, zmm_state},
	{"erms", 7, 0, &cpuid_regs::ebx, 9, 0},        // enhanced REP MOVSB/STOSB
	{"fsrm", 7, 0, &cpuid_regs::edx, 4, 0},        // fast short REP MOVSB
	{"fzrm", 7, 1, &cpuid_regs::eax, 10, 0},       // fast zero-length REP MOVSB
	{"fsrs", 7, 1, &cpuid_regs::eax, 11, 0},       // fast short REP STOSB
	{"fsrc", 7, 1, &cpuid_regs::eax, 12, 0},       // fast short REP CMPSB/SCASB
	{"hypervisor", 1, 0, &cpuid_regs::ecx, 31, 0}, // running in a virtual machine
};

bool in_cpu(const feature &f) { return (cpuid(f.leaf, f.subleaf).*f.reg >> f.bit) & 1; }

#ifdef __linux__
std::string cpu_model()
{
	if (highest_leaf(0x80000004u) < 0x80000004u)
		return "unknown (no brand string)";
	char brand[49] = {};
	for (size_t i = 0; i < 3; i++) {
		cpuid_regs r = cpuid(0x80000002u + (unsigned)i);
		memcpy(brand + 16 * i, &r.eax, 4);
		memcpy(brand + 16 * i + 4, &r.ebx, 4);
		memcpy(brand + 16 * i + 8, &r.ecx, 4);
		memcpy(brand + 16 * i + 12, &r.edx, 4);
	}
	std::string s(brand);
	s.erase(0, s.find_first_not_of(' '));
	s.erase(s.find_last_not_of(' ') + 1);
	return s;
}

std::string cpu_signature()
{
	cpuid_regs v = cpuid(0);
	char vendor[13] = {};
	memcpy(vendor, &v.ebx, 4);
	memcpy(vendor + 4, &v.edx, 4);
	memcpy(vendor + 8, &v.ecx, 4);
	unsigned a = cpuid(1).eax;
	unsigned family = (a >> 8) & 0xF, model = (a >> 4) & 0xF;
	if (family == 0xF)
		family += (a >> 20) & 0xFF;
	if (family == 0x6 || family >= 0xF)
		model += ((a >> 16) & 0xF) << 4;
	return std::string(vendor) + " family " + std::to_string(family) + " model " + std::to_string(model) +
	       " stepping " + std::to_string(a & 0xF);
}

std::string cpu_features()
{
	std::string list;
	for (const feature &f : features)
		if (in_cpu(f))
			list += (list.empty() ? "" : " ") + std::string(f.name);
	return list;
}

std::string vector_state()
{
	uint64_t s = saved_state();
	std::string list = (s & ymm_state) == ymm_state ? "ymm" : "";
	if ((s & zmm_state) == zmm_state)
		list += " zmm";
	return list.empty() ? "xmm only" : "xmm " + list;
}

std::string transparent_hugepages()
{
	const char *path = "/sys/kernel/mm/transparent_hugepage/enabled";
	std::ifstream f(path);
	std::string line;
	if (!std::getline(f, line))
		return std::string("unknown (cannot read ") + path + ")";
	size_t open = line.find('['), close = line.find(']');
	return open < close && close != std::string::npos ? line.substr(open + 1, close - open - 1) : line;
}

std::string kernel()
{
	utsname u{};
	if (uname(&u) != 0)
		return std::string("unknown: ") + strerror(errno);
	return std::string(u.sysname) + " " + u.release;
}

std::string cpu_affinity()
{
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof set, &set) != 0)
		return std::string("unknown: ") + strerror(errno);
	long online = sysconf(_SC_NPROCESSORS_ONLN);
	if (CPU_COUNT(&set) >= online)
		return "not pinned: all " + std::to_string(online) + " online CPUs";
	std::string list;
	for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
		if (!CPU_ISSET(cpu, &set))
			continue;
		int last = cpu;
		while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set))
			last++;
		list += (list.empty() ? "" : ",") + std::to_string(cpu) +
			(last > cpu ? "-" + std::to_string(last) : "");
		cpu = last;
	}
	return "pinned to CPU " + list;
}

// The dynamic loader this program was started by, from its PT_INTERP.
std::string program_interpreter()
{
	std::string path;
	dl_iterate_phdr(
		[](dl_phdr_info *info, size_t, void *out) {
			for (int i = 0; i < info->dlpi_phnum; i++)
				if (info->dlpi_phdr[i].p_type == PT_INTERP)
					*static_cast<std::string *>(out) = reinterpret_cast<const char *>(
						info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
			return 1; // the first object is the program itself
		},
		&path);
	return path;
}

// glibc's own switch points for memcpy, as its loader reports them for this
// process's environment (GLIBC_TUNABLES included): the size from which it
// uses REP MOVSB, the size from which it stops, and the size from which it
// uses non-temporal stores.
std::string glibc_thresholds()
{
	std::string loader = program_interpreter();
	if (loader.empty())
		return "not reported: the program has no dynamic loader";
	int out[2];
	if (pipe2(out, O_CLOEXEC) != 0)
		return std::string("not reported: ") + strerror(errno);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_adddup2(&fa, out[1], 1);
	posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
	char *argv[] = {loader.data(), const_cast<char *>("--list-diagnostics"), nullptr};
	pid_t pid;
	int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
	posix_spawn_file_actions_destroy(&fa);
	close(out[1]);
	std::string text;
	char buf[4096];
	ssize_t n;
	while (rc == 0 && ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
		if (n > 0)
			text.append(buf, (size_t)n);
	close(out[0]);
	int status = 0;
	if (rc == 0)
		while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
			;
	if (rc != 0)
		return "not reported: cannot run " + loader + ": " + strerror(rc);

	std::string found;
	for (const char *key : {"rep_movsb_threshold", "rep_movsb_stop_threshold", "non_temporal_threshold"}) {
		std::string prefix = std::string("\nx86.cpu_features.") + key + "=";
		size_t at = ("\n" + text).find(prefix);
		if (at == std::string::npos)
			continue;
		unsigned long long v = strtoull(text.c_str() + at + prefix.size() - 1, nullptr, 0);
		found += (found.empty() ? "" : " ") + std::string(key) + "=" + std::to_string(v);
	}
	return found.empty() ? "not reported by " + loader + " --list-diagnostics" : found;
}
#endif

} // namespace

bool has(const std::string &list)
{
	std::istringstream names(list);
	std::string name;
	while (names >> name) {
		const feature *f = std::find_if(std::begin(features), std::end(features),
						[&](const feature &each) { return name == each.name; });
		if (f == std::end(features) || !in_cpu(*f) || (saved_state() & f->state) != f->state)
			return false;
	}
	return true;
}

#ifdef __linux__
std::vector<std::pair<std::string, std::string>> context()
{
	const char *tunables = getenv("GLIBC_TUNABLES");
	return {
		{"cpu_model", cpu_model()},
		{"cpu_signature", cpu_signature()},
		{"cpu_features", cpu_features()},
		{"os_vector_state", vector_state()},
		{"cpu_affinity", cpu_affinity()},
		{"kernel", kernel()},
		{"transparent_hugepages", transparent_hugepages()},
		{"libc", std::string("glibc ") + gnu_get_libc_version()},
		{"glibc_tunables", tunables ? tunables : "not set"},
		{"glibc_memcpy_thresholds", glibc_thresholds()},
	};
}
#endif

} // namespace machine
