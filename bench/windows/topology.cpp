// topology.h on Windows: cores, packages and nodes from
// GetLogicalProcessorInformationEx, the CPUs allowed from the process's
// processor groups and affinity mask.  A CPU is its group times 64 plus its
// number within the group.

#include "topology.h"

#include <algorithm>

#include <windows.h>

namespace topology {
namespace {

void add_cpus(const GROUP_AFFINITY &g, std::vector<int> &to)
{
	for (int bit = 0; bit < 64; bit++)
		if (g.Mask >> bit & 1)
			to.push_back(g.Group * 64 + bit);
}

bool holds(const std::vector<int> &cpus, int id) { return std::find(cpus.begin(), cpus.end(), id) != cpus.end(); }

} // namespace

layout here(const std::vector<int> &ids)
{
	// Each core's and package's CPUs, in the order Windows lists them.
	std::vector<std::vector<int>> cores, packages;
	layout l;
	DWORD length = 0;
	GetLogicalProcessorInformationEx(RelationAll, nullptr, &length);
	std::vector<unsigned char> buffer(length);
	if (!GetLogicalProcessorInformationEx(
		    RelationAll, reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX *>(buffer.data()), &length))
		length = 0;
	for (DWORD at = 0; at < length;) {
		const auto *e = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX *>(buffer.data() + at);
		if (e->Relationship == RelationProcessorCore || e->Relationship == RelationProcessorPackage) {
			auto &into = e->Relationship == RelationProcessorCore ? cores : packages;
			into.emplace_back();
			for (WORD g = 0; g < e->Processor.GroupCount; g++)
				add_cpus(e->Processor.GroupMask[g], into.back());
		} else if (e->Relationship == RelationNumaNode) {
			// Windows tells the memory a node has free, not what it holds.
			l.nodes.push_back({(int)e->NumaNode.NodeNumber, {}, 0});
			add_cpus(e->NumaNode.GroupMask, l.nodes.back().cpus);
		}
		at += e->Size;
	}
	std::sort(l.nodes.begin(), l.nodes.end(), [](const node &a, const node &b) { return a.id < b.id; });
	for (int id : ids) {
		cpu c{id, 0, 0, id, {id}};
		for (size_t p = 0; p < packages.size(); p++)
			if (holds(packages[p], id))
				c.package = (int)p;
		// A core's number within its package, counted in Windows's order.
		int within = 0;
		for (const std::vector<int> &core : cores) {
			if (holds(core, id)) {
				c.core = within;
				c.siblings = core;
				break;
			}
			within +=
				!core.empty() && holds(packages.empty() ? core : packages[(size_t)c.package], core[0]);
		}
		for (const node &n : l.nodes)
			if (holds(n.cpus, id))
				c.node = n.id;
		l.cpus.push_back(c);
	}
	return l;
}

std::vector<int> allowed()
{
	std::vector<int> cpus;
	USHORT groups[64] = {0}, count = 64; // Windows has at most 64 processor groups
	DWORD_PTR process, system;
	if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
		return cpus;
	// Wine has no GetProcessGroupAffinity: its one group is group 0.
	if (!GetProcessGroupAffinity(GetCurrentProcess(), &count, groups))
		count = 1;
	// The affinity mask is of the process's one group; a process spanning
	// several may run on every active CPU of each.
	for (USHORT i = 0; i < count; i++) {
		GROUP_AFFINITY g{};
		g.Group = groups[i];
		g.Mask = count == 1 ? (KAFFINITY)process
			 : GetActiveProcessorCount(groups[i]) >= 64
				 ? ~(KAFFINITY)0
				 : ((KAFFINITY)1 << GetActiveProcessorCount(groups[i])) - 1;
		add_cpus(g, cpus);
	}
	std::sort(cpus.begin(), cpus.end());
	return cpus;
}

} // namespace topology
