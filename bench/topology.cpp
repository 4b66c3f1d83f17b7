/*
 * Converts CPU lists between text and numbers, orders CPUs so that threads spread over cores and
 * nodes, and words a layout for the run's context. Nothing here asks the system: ordering and
 * wording work on a layout already filled in. A CPU which that layout lacks is still ordered, as
 * rank 0 on node 0.
 */
#include "topology.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

namespace topology {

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
	// At equality the item is empty, so a trailing comma, as in "0,", is refused.
	while (at <= text.size()) {
		size_t comma = text.find(',', at);
		std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
		size_t dash = item.find('-');
		std::string lo = item.substr(0, dash), hi = dash == std::string::npos ? lo : item.substr(dash + 1);
		auto whole = [](const std::string &s) {
			// Five digits at most keep atoi within int.
			return !s.empty() && s.size() <= 5 &&
			       std::all_of(s.begin(), s.end(), [](char c) { return isdigit((unsigned char)c); });
		};
		if (!whole(lo) || !whole(hi) || atoi(lo.c_str()) > atoi(hi.c_str()) || atoi(hi.c_str()) >= most_cpus)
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
		// Sorted 0,1,2,3,8 gives "0-3", then "8"; a repeated CPU ends a run.
		while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1)
			j++;
		s += (s.empty() ? "" : ",") + std::to_string(cpus[i]) + (j > i ? "-" + std::to_string(cpus[j]) : "");
		i = j + 1;
	}
	return s;
}

// With cores {0,1} and {2,3} on node 0, {4,5} and {6,7} on node 1, the ranks 0 are 0,2,4,6 and the
// result is 0,4,2,6,1,5,3,7.
std::vector<int> order(const layout &l, const std::vector<int> &cpus)
{
	// Each CPU's rank among its core's siblings that may be used: 0 for the
	// first, 1 for the second, ...
	std::vector<std::pair<int, int>> ranked; // (rank, cpu)
	std::set<int> nodes;
	for (int id : cpus) {
		const cpu *c = l.find(id);
		// Only siblings in the given list count: CPU 1 without its sibling 0 ranks 0.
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
		// Ends because each CPU of the round is in exactly one node's list; a node that runs out
		// is passed over while the others drain.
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
	// The shift rounds bytes down to whole MiB.
	for (const node &n : l.nodes)
		nodes += (nodes.empty() ? "" : "; ") +
			 ("node " + std::to_string(n.id) + ": CPUs " + list_name(n.cpus) + ", " +
			  (n.memory ? std::to_string(n.memory >> 20) + " MiB" : "its memory not told"));
	lines.emplace_back("memory_nodes", nodes.empty() ? "none listed: one memory for every CPU" : nodes);
	for (const cpu &c : l.cpus)
		lines.emplace_back("cpu/" + std::to_string(c.id),
				   "node " + std::to_string(c.node) + ", package " + std::to_string(c.package) +
					   ", core " + std::to_string(c.core) + ", siblings " + list_name(c.siblings));
	return lines;
}

} // namespace topology
