// The program holds the table's ways and no others.
#include "benchmarks.h"

std::vector<way_runner> extra_ways() { return {}; }
