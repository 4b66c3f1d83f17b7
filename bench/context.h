// The run's facts (results.h) as the lines of the library's context, in the
// console's header and the file's "context": the one place they are written.
#ifndef COPYBENCH_CONTEXT_H
#define COPYBENCH_CONTEXT_H

#include "results.h"

// Adds every fact of the run to the library's context.
void add_context(const results::facts &facts);

#endif
