// What the processor says of itself, read the same way on every x86-64
// system (the routine tests use it on Windows too), and decoded from the
// values alone.

#include "cpu.h"

#include <algorithm>
#include <cpuid.h>
#include <cstring>
#include <iterator>
#include <sstream>

namespace machine {
namespace {

constexpr uint64_t ymm_state = 0x6;  // SSE and AVX state
constexpr uint64_t zmm_state = 0xE6; // and the opmask and upper ZMM state

// The processor features a copy may care about, where CPUID keeps them.
struct feature {
	const char *name;
	cpuid_regs cpu_report::*leaf;
	uint32_t cpuid_regs::*reg;
	unsigned bit;
	uint64_t state; // register state the system must save for it to be usable
};

const feature features[] = {
	{"sse2", &cpu_report::leaf_1, &cpuid_regs::edx, 26, 0},
	{"avx2", &cpu_report::leaf_7_0, &cpuid_regs::ebx, 5, ymm_state},
	{"avx512f", &cpu_report::leaf_7_0, &cpuid_regs::ebx, 16, zmm_state},
	{"avx512bw", &cpu_report::leaf_7_0, &cpuid_regs::ebx, 30, zmm_state},
	{"erms", &cpu_report::leaf_7_0, &cpuid_regs::ebx, 9, 0},      // enhanced REP MOVSB/STOSB
	{"fsrm", &cpu_report::leaf_7_0, &cpuid_regs::edx, 4, 0},      // fast short REP MOVSB
	{"fzrm", &cpu_report::leaf_7_1, &cpuid_regs::eax, 10, 0},     // fast zero-length REP MOVSB
	{"fsrs", &cpu_report::leaf_7_1, &cpuid_regs::eax, 11, 0},     // fast short REP STOSB
	{"fsrc", &cpu_report::leaf_7_1, &cpuid_regs::eax, 12, 0},     // fast short REP CMPSB/SCASB
	{"hypervisor", &cpu_report::leaf_1, &cpuid_regs::ecx, 31, 0}, // running in a virtual machine
};

// Leaf 7 counts only where leaf 0 reports it: past the last basic leaf a
// processor returns the last one's values, or anything.
bool in_cpu(const cpu_report &cpu, const feature &f)
{
	if (f.leaf != &cpu_report::leaf_1 && cpu.leaf_0.eax < 7)
		return false;
	return ((cpu.*f.leaf).*f.reg >> f.bit) & 1;
}

cpuid_regs cpuid(unsigned leaf, unsigned subleaf = 0)
{
	cpuid_regs r;
	__cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
	return r;
}

} // namespace

cpu_report read_cpu()
{
	cpu_report cpu{};
	cpu.leaf_0 = cpuid(0);
	cpu.leaf_1 = cpuid(1);
	cpu.leaf_7_0 = cpuid(7, 0);
	cpu.leaf_7_1 = cpuid(7, 1);
	cpu.leaf_80000000 = cpuid(0x80000000u);
	for (unsigned i = 0; i < 3; i++)
		cpu.brand[i] = cpuid(0x80000002u + i);
	if (cpu.leaf_1.ecx & bit_OSXSAVE) {
		uint32_t lo, hi;
		__asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
		cpu.xcr0 = (uint64_t)hi << 32 | lo;
	}
	return cpu;
}

bool has(const cpu_report &cpu, const std::string &list)
{
	std::istringstream names(list);
	std::string name;
	while (names >> name) {
		const feature *f = std::find_if(std::begin(features), std::end(features),
						[&](const feature &each) { return name == each.name; });
		if (f == std::end(features) || !in_cpu(cpu, *f) || (cpu.xcr0 & f->state) != f->state)
			return false;
	}
	return true;
}

std::string cpu_model(const cpu_report &cpu)
{
	if (cpu.leaf_80000000.eax < 0x80000004u)
		return "unknown (no brand string)";
	char brand[49] = {};
	for (size_t i = 0; i < 3; i++) {
		memcpy(brand + 16 * i, &cpu.brand[i].eax, 4);
		memcpy(brand + 16 * i + 4, &cpu.brand[i].ebx, 4);
		memcpy(brand + 16 * i + 8, &cpu.brand[i].ecx, 4);
		memcpy(brand + 16 * i + 12, &cpu.brand[i].edx, 4);
	}
	std::string s(brand);
	s.erase(0, s.find_first_not_of(' '));
	s.erase(s.find_last_not_of(' ') + 1);
	return s;
}

std::string cpu_signature(const cpu_report &cpu)
{
	char vendor[13] = {};
	memcpy(vendor, &cpu.leaf_0.ebx, 4);
	memcpy(vendor + 4, &cpu.leaf_0.edx, 4);
	memcpy(vendor + 8, &cpu.leaf_0.ecx, 4);
	uint32_t a = cpu.leaf_1.eax;
	unsigned family = (a >> 8) & 0xF, model = (a >> 4) & 0xF;
	if (family == 0xF)
		family += (a >> 20) & 0xFF;
	if (family == 0x6 || family >= 0xF)
		model += ((a >> 16) & 0xF) << 4;
	return std::string(vendor) + " family " + std::to_string(family) + " model " + std::to_string(model) +
	       " stepping " + std::to_string(a & 0xF);
}

std::string cpu_features(const cpu_report &cpu)
{
	std::string list;
	for (const feature &f : features)
		if (in_cpu(cpu, f))
			list += (list.empty() ? "" : " ") + std::string(f.name);
	return list;
}

std::string os_vector_state(const cpu_report &cpu)
{
	std::string list = (cpu.xcr0 & ymm_state) == ymm_state ? "ymm" : "";
	if ((cpu.xcr0 & zmm_state) == zmm_state)
		list += " zmm";
	return list.empty() ? "xmm only" : "xmm " + list;
}

bool has(const std::string &features) { return has(read_cpu(), features); }

std::vector<std::pair<std::string, std::string>> cpu_context(const cpu_report &cpu)
{
	return {
		{"cpu_model", cpu_model(cpu)},
		{"cpu_signature", cpu_signature(cpu)},
		{"cpu_features", cpu_features(cpu)},
		{"os_vector_state", os_vector_state(cpu)},
	};
}

} // namespace machine
