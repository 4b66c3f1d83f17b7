// Finding the program to trace and telling whether the library can be
// preloaded into it at all.
#pragma once

#include <string>

struct program_lookup {
	std::string path;    // where it is, when found
	std::string refusal; // why it cannot be traced, empty when it can
	int status = 0;      // the tracer's exit status for the refusal
};

// name as execvp finds it: as given when it holds a slash, else on PATH.
program_lookup find_traceable_program(const std::string &name);
