// The run's facts (results.h) as the lines of the library's context, in the
// console's header and the file's "context": the one place they are written.
#ifndef COPYBENCH_CONTEXT_H
#define COPYBENCH_CONTEXT_H

#include <string>
#include <vector>

#include "results.h"

// Adds every fact of the run to the library's context.
void add_context(const results::facts &facts);

// Counts as the context writes them: "1 2 4".
std::string counts_said(const std::vector<int> &counts);

#endif
