/*
 * Turns the comma-separated list of a --try run into its arms. The result starts with the C
 * library's own arm; each item is then matched as a tunables setting, a way of the table or an
 * extra way. The first item that fails sets refusal and returns an empty vector, so a partial list
 * never gets out.
 */
#include "try_arms.h"

#include "cpu.h"
#include "try_extra_ways.h"
#include "try_settings.h"
#include "ways.h"

namespace {

const char *const tunables_prefix = "GLIBC_TUNABLES=";

const way *way_named(const std::string &name)
{
	for (const way &w : ways)
		if (name == w.name)
			return &w;
	return nullptr;
}

bool extra_way(const std::string &name)
{
	// The count bounds the loop, so a NULL table with a count of 0 is not read.
	for (unsigned i = 0; i < try_extra_way_count; i++)
		if (name == try_extra_ways[i].name)
			return true;
	return false;
}

std::string known_ways()
{
	std::string names;
	for (const way &w : ways)
		names += (names.empty() ? "" : ", ") + std::string(w.name);
	for (unsigned i = 0; i < try_extra_way_count; i++)
		names += ", " + std::string(try_extra_ways[i].name);
	return names;
}

} // namespace

std::vector<try_arm> try_arms(const std::string &list, std::string &refusal)
{
	std::vector<try_arm> arms = {{TRY_LIBC_ARM, TRY_LIBC_ARM, ""}};
	size_t start = 0;
	for (;;) {
		size_t comma = list.find(',', start);
		// For "a,b" the first item is "a" and start moves to 2. A trailing comma, as in "a,",
		// leaves an empty last item, which is refused.
		std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
		try_arm arm{item, TRY_LIBC_ARM, ""};
		if (item.empty()) {
			refusal = "--try wants WAY[,WAY...], with no empty name";
			return {};
		}
		if (item.rfind(tunables_prefix, 0) == 0) {
			arm.tunables = item.substr(std::string(tunables_prefix).size());
			if (arm.tunables.empty()) {
				refusal = "--try: " + item + " sets no tunable";
				return {};
			}
		} else if (item == TRY_LIBC_ARM) {
			refusal = "--try: " + item + ", the C library's own copies, runs in every round anyway";
			return {};
		} else if (const way *w = way_named(item)) {
			if (*w->needs && !machine::has(w->needs)) {
				refusal = "--try: " + item + " cannot run here: it needs " + w->needs;
				return {};
			}
			arm.way = item;
		} else if (extra_way(item)) {
			arm.way = item;
		} else {
			refusal = "--try: no way " + item + " (the ways: " + known_ways() + "; or GLIBC_TUNABLES=...)";
			return {};
		}
		for (const try_arm &a : arms)
			if (a.name == item) {
				refusal = "--try: " + item + " named twice";
				return {};
			}
		arms.push_back(arm);
		if (comma == std::string::npos)
			return arms;
		start = comma + 1;
	}
}
