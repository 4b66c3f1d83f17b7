/*
 * Picks evenly stepped page addresses across a buffer and turns per-node page counts into a short
 * phrase of whole percentages.
 */
#include "pages.h"

#include <cstdint>

#include "page.h"

namespace pages {

std::vector<void *> sampled(const void *p, size_t n)
{
	uintptr_t start = (uintptr_t)p / page * page;
	// Rounding up counts a page touched only at its edge: 200 bytes at address 4000 span two
	// pages.
	size_t count = ((uintptr_t)p + n - start + page - 1) / page, step = count > 1024 ? count / 1024 : 1;
	std::vector<void *> at;
	for (size_t i = 0; i < count; i += step)
		at.push_back(reinterpret_cast<void *>(start + i * page));
	return at;
}

std::string nodes_said(const std::map<int, size_t> &on, size_t of, std::string (*off_node)(int))
{
	if (on.size() == 1 && on.begin()->first >= 0)
		return "node " + std::to_string(on.begin()->first);
	std::string s;
	for (auto [node, pages] : on)
		s += (s.empty() ? "" : ", ") + (node >= 0 ? std::to_string(node) : off_node(node)) + " (" +
		     std::to_string(100 * pages / of) + "%)";
	return "nodes " + s;
}

} // namespace pages
