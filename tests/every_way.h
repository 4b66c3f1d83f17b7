// Every way of copying the sweep can time, for the tests that try each: the
// table's, and on Windows the other C runtimes' memcpy, loaded from the
// system (those it lacks are there too, for the tests to skip by name).
#ifndef COPYBENCH_EVERY_WAY_H
#define COPYBENCH_EVERY_WAY_H

#include <iterator>
#include <string>
#include <vector>

#include "cpu.h"
#include "ways.h"
#if defined(_WIN32)
#include "windows/runtime_ways.h"
#endif

inline std::vector<way> every_way()
{
	std::vector<way> all(std::begin(ways), std::end(ways));
#if defined(_WIN32)
	all.insert(all.end(), std::begin(runtime_ways), std::end(runtime_ways));
#endif
	return all;
}

// Why w cannot run here, or "".
inline std::string cannot_run(const way &w)
{
	if (*w.needs && !machine::has(w.needs))
		return std::string(w.name) + " needs " + w.needs + ", which this machine lacks";
#if defined(_WIN32)
	for (const way &r : runtime_ways)
		if (r.copy == w.copy && loaded_from(r).empty())
			return std::string(w.name) + " needs " + dll_of(r) + ", which this system lacks";
#endif
	return "";
}

#endif
