// Files put in place whole, for copybench-sweep on Linux and Windows and for
// copybench-trace: each system's half in linux/ and windows/whole_file.cpp.
#ifndef COPYBENCH_WHOLE_FILE_H
#define COPYBENCH_WHOLE_FILE_H

#include <string>

// Puts text at path whole, or leaves what was there: written to a temporary
// file beside it and renamed over it, with the signals that end a run held
// off meanwhile; a file replaced keeps its mode, and its owner and group
// where the process may set them.  A symbolic link is followed, and a path
// that is not a regular file (a device, a pipe) is written in place.  Empty,
// or why it could not.
std::string write_whole(const std::string &path, const std::string &text);

// Why path could not be written, or an empty string, tried before the run
// whose result it is to hold: a file there that this user may not write is
// refused, as cp and the shell refuse it.
std::string cannot_write(const std::string &path);

#endif
