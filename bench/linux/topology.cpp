// topology.h on Linux: the layout from sysfs, the CPUs allowed from the
// affinity mask.

#include "topology.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

#include <dirent.h>
#include <sched.h>

namespace topology {
// allowed() returns ids below CPU_SETSIZE, so this keeps them below most_cpus too.
static_assert(most_cpus == CPU_SETSIZE);

namespace {

std::string first_line(const std::string &path)
{
	std::ifstream f(path);
	std::string line;
	std::getline(f, line);
	return line;
}

// A file that is missing, empty or does not start with a number gives otherwise.
int number_in(const std::string &path, int otherwise)
{
	std::string line = first_line(path);
	char *end;
	long v = strtol(line.c_str(), &end, 10);
	return line.empty() || end == line.c_str() ? otherwise : (int)v;
}

// The numbers N of the entries named prefixN in a directory.
std::vector<int> numbered(const std::string &dir, const std::string &prefix)
{
	std::vector<int> found;
	DIR *d = opendir(dir.c_str());
	if (!d)
		return found;
	while (dirent *e = readdir(d)) {
		std::string name = e->d_name;
		// Only digits may follow the prefix: with "node", "node12" gives 12, while "node" alone
		// and "node_x" are passed over.
		if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
		    std::all_of(name.begin() + (long)prefix.size(), name.end(),
				[](char c) { return isdigit((unsigned char)c); }))
			found.push_back(atoi(name.c_str() + prefix.size()));
	}
	closedir(d);
	// readdir promises no order.
	std::sort(found.begin(), found.end());
	return found;
}

size_t node_memory(const std::string &path)
{
	// "Node 0 MemTotal:       32859124 kB"
	std::ifstream f(path);
	std::string line;
	while (std::getline(f, line)) {
		size_t at = line.find("MemTotal:");
		// The 9 skips "MemTotal:" itself, strtoull skips the blanks, and the shift turns kB into
		// bytes: 32859124 becomes 33647742976.
		if (at != std::string::npos)
			return (size_t)strtoull(line.c_str() + at + 9, nullptr, 10) << 10;
	}
	return 0;
}

} // namespace

// Where sysfs lacks a CPU's files, the fallbacks describe it as a core of its own: package 0, its
// own id as core, itself as sole sibling. Its node stays 0 unless some node's cpulist names it.
layout read(const std::string &system, const std::vector<int> &ids)
{
	layout l;
	for (int n : numbered(system + "/node", "node")) {
		std::string dir = system + "/node/node" + std::to_string(n);
		l.nodes.push_back({n, parse_list(first_line(dir + "/cpulist")).value_or(std::vector<int>{}),
				   node_memory(dir + "/meminfo")});
	}
	for (int id : ids) {
		std::string dir = system + "/cpu/cpu" + std::to_string(id) + "/topology/";
		cpu c{id, 0, number_in(dir + "physical_package_id", 0), number_in(dir + "core_id", id),
		      parse_list(first_line(dir + "thread_siblings_list")).value_or(std::vector<int>{id})};
		for (const node &n : l.nodes)
			if (std::find(n.cpus.begin(), n.cpus.end(), id) != n.cpus.end())
				c.node = n.id;
		l.cpus.push_back(c);
	}
	return l;
}

std::vector<int> allowed()
{
	std::vector<int> cpus;
	cpu_set_t set;
	// A failed call gives an empty list, as this interface has no error text to return.
	if (sched_getaffinity(0, sizeof set, &set) != 0)
		return cpus;
	for (int c = 0; c < CPU_SETSIZE; c++)
		if (CPU_ISSET(c, &set))
			cpus.push_back(c);
	return cpus;
}

layout here(const std::vector<int> &cpus) { return read("/sys/devices/system", cpus); }

} // namespace topology
