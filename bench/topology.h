// The CPUs and memory nodes of the machine the sweep runs on, and the order
// in which a run with threads takes the CPUs.  What the system tells is read
// in linux/topology.cpp (sysfs) and windows/topology.cpp
// (GetLogicalProcessorInformationEx); the rest is here.
#ifndef COPYBENCH_TOPOLOGY_H
#define COPYBENCH_TOPOLOGY_H

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace topology {

// CPUs are numbered as the system does; on Windows, a CPU's processor
// group times 64 plus its number within the group.
constexpr int most_cpus = 1024;

struct cpu {
	int id;
	int node;                  // the memory node it belongs to, 0 where there are none
	int package, core;         // its physical package and core within it
	std::vector<int> siblings; // the CPUs of its physical core, itself among them
};

struct node {
	int id;
	std::vector<int> cpus;
	size_t memory; // bytes, its MemTotal on Linux; 0 where the system does not tell
};

struct layout {
	std::vector<cpu> cpus; // by id
	std::vector<node> nodes;
	const cpu *find(int id) const;
};

// This machine's layout, of the CPUs given.
layout here(const std::vector<int> &cpus);

// On Linux, the layout below system (sysfs's /sys/devices/system, or a
// directory made like it): its cpu/cpuN/topology and node/nodeN entries, of
// the CPUs given.
layout read(const std::string &system, const std::vector<int> &cpus);

// The CPUs this process may run on, from its affinity mask, in ascending
// order.
std::vector<int> allowed();

// The order a run with threads takes the CPUs in: one CPU of each physical
// core first, then the second of each, and so on, each round taking the
// nodes in turn, so that a thread's core and node are shared as late as
// they can be.
std::vector<int> order(const layout &l, const std::vector<int> &cpus);

// A list of CPUs as the kernel writes them ("0-3,8"); nothing when it is not
// one.
std::optional<std::vector<int>> parse_list(const std::string &text);

// CPUs as the kernel writes them, runs joined: "0-3,8".
std::string list_name(std::vector<int> cpus);

// The run's context lines about the layout: memory nodes, each CPU's node,
// core and siblings.
std::vector<std::pair<std::string, std::string>> context(const layout &l);

} // namespace topology

#endif
