/*
 * Gives each name a keep flag from one unanchored regex search, after a leading '-' has been
 * stripped and remembered as inversion.
 */
#include "filter.h"

#include <regex>

std::vector<bool> run_by_filter(const std::vector<std::string> &names, std::string filter, std::string &error)
{
	error.clear();
	if (filter.empty() || filter == "all")
		filter = ".";
	bool inverted = filter[0] == '-';
	if (inverted)
		filter.erase(0, 1);
	std::regex re;
	try {
		re = std::regex(filter, std::regex::extended);
	} catch (const std::regex_error &e) {
		error = std::string("Could not compile benchmark re: ") + e.what();
		return std::vector<bool>(names.size(), false);
	}
	std::vector<bool> run;
	run.reserve(names.size());
	// With "-cold", a name containing "cold" matches, so true != true drops it.
	for (const std::string &name : names)
		run.push_back(std::regex_search(name, re) != inverted);
	return run;
}
