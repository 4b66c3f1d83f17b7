#include "flush.h"

#include <cstdint>

#include "cpu.h"

namespace flush {
namespace {

struct line_flush {
	bool opt, plain;
	size_t line; // bytes a flush evicts
};

line_flush probed()
{
	machine::cpu_report cpu = machine::read_cpu();
	// CPUID.1:EDX[19] CLFLUSH, with EBX[15:8] its line in 8-byte units;
	// CPUID.(7,0):EBX[23] CLFLUSHOPT.
	size_t line = (size_t)((cpu.leaf_1.ebx >> 8) & 0xff) * 8;
	return {(cpu.leaf_7_0.ebx >> 23 & 1) != 0, (cpu.leaf_1.edx >> 19 & 1) != 0, line ? line : 64};
}

const line_flush &here()
{
	static const line_flush f = probed();
	return f;
}

} // namespace

const char *instruction() { return here().opt ? "clflushopt" : here().plain ? "clflush" : nullptr; }

void evict(const void *p, size_t n)
{
	const line_flush &f = here();
	uintptr_t at = (uintptr_t)p / f.line * f.line, end = (uintptr_t)p + n;
	// CLFLUSHOPT is ordered only by fences, CLFLUSH by stores too: MFENCE
	// after either orders every eviction before the copy's first access.
	if (f.opt)
		for (; at < end; at += f.line)
			asm volatile("clflushopt %0" : "+m"(*(volatile char *)at));
	else
		for (; at < end; at += f.line)
			asm volatile("clflush %0" : "+m"(*(volatile char *)at));
	asm volatile("mfence" ::: "memory");
}

} // namespace flush
