#include "topology.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>

#include <dirent.h>
#include <sched.h>

namespace topology {
namespace {

std::string first_line(const std::string &path)
{
	std::ifstream f(path);
	std::string line;
	std::getline(f, line);
	return line;
}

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
		if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
		    std::all_of(name.begin() + (long)prefix.size(), name.end(),
				[](char c) { return isdigit((unsigned char)c); }))
			found.push_back(atoi(name.c_str() + prefix.size()));
	}
	closedir(d);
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
		if (at != std::string::npos)
			return (size_t)strtoull(line.c_str() + at + 9, nullptr, 10) << 10;
	}
	return 0;
}

} // namespace

const cpu *layout::find(int id) const
{
	for (const cpu &c : cpus)
		if (c.id == id)
			return &c;
	return nullptr;
}

std::optional<std::vector<int>> parse_list(const std::string &text)
{
	std::vector<int> cpus;
	size_t at = 0;
	if (text.empty())
		return std::nullopt;
	while (at <= text.size()) {
		size_t comma = text.find(',', at);
		std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
		size_t dash = item.find('-');
		std::string lo = item.substr(0, dash), hi = dash == std::string::npos ? lo : item.substr(dash + 1);
		auto whole = [](const std::string &s) {
			return !s.empty() && s.size() <= 5 &&
			       std::all_of(s.begin(), s.end(), [](char c) { return isdigit((unsigned char)c); });
		};
		if (!whole(lo) || !whole(hi) || atoi(lo.c_str()) > atoi(hi.c_str()) || atoi(hi.c_str()) >= CPU_SETSIZE)
			return std::nullopt;
		for (int c = atoi(lo.c_str()); c <= atoi(hi.c_str()); c++)
			cpus.push_back(c);
		if (comma == std::string::npos)
			break;
		at = comma + 1;
	}
	return cpus;
}

std::string list_name(std::vector<int> cpus)
{
	std::sort(cpus.begin(), cpus.end());
	std::string s;
	for (size_t i = 0; i < cpus.size();) {
		size_t j = i;
		while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1)
			j++;
		s += (s.empty() ? "" : ",") + std::to_string(cpus[i]) + (j > i ? "-" + std::to_string(cpus[j]) : "");
		i = j + 1;
	}
	return s;
}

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
	if (sched_getaffinity(0, sizeof set, &set) != 0)
		return cpus;
	for (int c = 0; c < CPU_SETSIZE; c++)
		if (CPU_ISSET(c, &set))
			cpus.push_back(c);
	return cpus;
}

std::vector<int> order(const layout &l, const std::vector<int> &cpus)
{
	// Each CPU's rank among its core's siblings that may be used: 0 for the
	// first, 1 for the second, ...
	std::vector<std::pair<int, int>> ranked; // (rank, cpu)
	std::set<int> nodes;
	for (int id : cpus) {
		const cpu *c = l.find(id);
		int rank = 0;
		if (c)
			for (int s : c->siblings)
				rank += s < id && std::find(cpus.begin(), cpus.end(), s) != cpus.end();
		ranked.emplace_back(rank, id);
		nodes.insert(c ? c->node : 0);
	}
	std::sort(ranked.begin(), ranked.end());
	std::vector<int> out;
	for (size_t at = 0; at < ranked.size();) {
		// One round: the CPUs of one rank, a node at a time in turn.
		size_t end = at;
		while (end < ranked.size() && ranked[end].first == ranked[at].first)
			end++;
		std::vector<std::vector<int>> by_node;
		for (int n : nodes) {
			by_node.emplace_back();
			for (size_t i = at; i < end; i++) {
				const cpu *c = l.find(ranked[i].second);
				if ((c ? c->node : 0) == n)
					by_node.back().push_back(ranked[i].second);
			}
		}
		for (size_t k = 0; out.size() < end; k++)
			for (const std::vector<int> &on : by_node)
				if (k < on.size())
					out.push_back(on[k]);
		at = end;
	}
	return out;
}

std::vector<std::pair<std::string, std::string>> context(const layout &l)
{
	std::vector<std::pair<std::string, std::string>> lines;
	std::string nodes;
	for (const node &n : l.nodes)
		nodes += (nodes.empty() ? "" : "; ") + ("node " + std::to_string(n.id) + ": CPUs " + list_name(n.cpus) +
							", " + std::to_string(n.memory >> 20) + " MiB");
	lines.emplace_back("memory_nodes", nodes.empty() ? "none listed: one memory for every CPU" : nodes);
	for (const cpu &c : l.cpus)
		lines.emplace_back("cpu/" + std::to_string(c.id),
				   "node " + std::to_string(c.node) + ", package " + std::to_string(c.package) +
					   ", core " + std::to_string(c.core) + ", siblings " + list_name(c.siblings));
	return lines;
}

} // namespace topology
