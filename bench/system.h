// What the sweep asks of the system it runs on beside the other headers'
// calls: Linux's answers in linux/system.cpp, Windows's in
// windows/system.cpp.  The memory a process may map (sizes.h) is there too;
// files put in place whole are common/whole_file.h's.
#ifndef COPYBENCH_SYSTEM_H
#define COPYBENCH_SYSTEM_H

#include <cstddef>

// Standard input, output and error open before anything else is: a file
// opened onto a closed descriptor 1 would receive the console table.
// Returns false when standard output was closed, since the table is then
// lost.
bool standard_descriptors_open();

// A write past a limit on the file's size fails, and is reported, instead
// of ending the process.
void writes_past_limits_fail();

// Whether standard error is a terminal that can show the progress line.
bool stderr_shows_progress();

// The width of the terminal standard error is, or 0 where it is not known.
size_t stderr_columns();

#endif
