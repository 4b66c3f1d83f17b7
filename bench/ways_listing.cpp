/*
 * Prints one aligned row per way: a first pass gathers the rows and measures the two padded
 * columns, a second prints them.
 */
#include "ways_listing.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "benchmarks.h"
#include "cpu.h"
#include "program.h"

int list_ways()
{
	std::vector<std::pair<const way *, std::string>> rows;
	int name_width = 0, can_width = 0;
	for (const way_runner &r : all_ways()) {
		const way *w = r.w;
		// An empty needs means no requirement, so has() is not asked.
		rows.emplace_back(w, !*w->needs || machine::has(w->needs) ? "runs here"
									  : std::string("needs ") + w->needs);
		name_width = std::max(name_width, (int)strlen(w->name));
		can_width = std::max(can_width, (int)rows.back().second.size());
	}
	for (const auto &[w, can] : rows)
		printf("%-*s  %-*s  %s\n", name_width, w->name, can_width, can.c_str(), w->description);
	// Output is buffered, so a full disk may show only at this flush.
	if (fflush(stdout) != 0 || ferror(stdout)) {
		fprintf(stderr, "%s: cannot write standard output: %s\n", program, strerror(errno));
		return 1;
	}
	return 0;
}
