// What the processor says of itself through CPUID and XGETBV, and what that
// means for a copy: the features it has, the register state the system
// saves for it, its name and signature.  The values are read in one place
// and decoded as data, so that any processor's can be decoded.
#ifndef COPYBENCH_CPU_H
#define COPYBENCH_CPU_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace machine {

struct cpuid_regs {
	uint32_t eax, ebx, ecx, edx;
};

// The CPUID leaves the decoding reads, as the processor returned them (a
// leaf past the last it reports included), and XCR0: the register state the
// system saves, 0 where it has not turned XSAVE on (CPUID.1:ECX.OSXSAVE
// clear), as XGETBV faults there.
struct cpu_report {
	cpuid_regs leaf_0, leaf_1, leaf_7_0, leaf_7_1;
	cpuid_regs leaf_80000000;
	cpuid_regs brand[3]; // leaves 0x80000002 to 0x80000004
	uint64_t xcr0;
};

// This processor's, read now.
cpu_report read_cpu();

// Whether this processor has every feature in the list, as has() below
// reads it: "sse2", "avx2", "avx512f avx512bw", ...
bool has(const std::string &features);

// Whether cpu has every feature in the list, by /proc/cpuinfo's lower-case
// names separated by spaces; a vector one counts only where XCR0 shows the
// system saves the registers it uses.  An unknown name is a feature cpu
// lacks; the empty list, one it has.
bool has(const cpu_report &cpu, const std::string &features);

// The run's context lines about the processor.
std::string cpu_model(const cpu_report &cpu);       // the brand string
std::string cpu_signature(const cpu_report &cpu);   // "VENDOR family F model M stepping S"
std::string cpu_features(const cpu_report &cpu);    // those CPUID lists, of the ones has() knows
std::string os_vector_state(const cpu_report &cpu); // "xmm only", "xmm ymm" or "xmm ymm zmm"

// The four above as the context's (key, value) lines, in that order.
std::vector<std::pair<std::string, std::string>> cpu_context(const cpu_report &cpu);

} // namespace machine

#endif
