// Running the program with the tracing library preloaded, and waiting for it.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct launch_outcome {
	bool ran = false;     // false: it could not be started, error says why
	int wait_status = 0;  // as wait4 gives it, when it ran
	bool stopped = false; // INT, TERM, HUP or QUIT came for the tracer, and went on to the program
	// From its start to its end, and its CPU time with its children's.
	double wall_seconds = 0, user_seconds = 0, system_seconds = 0;
	std::string error;
};

// Where the program's standard streams go: the tracer's own; or standard
// input from /dev/null, and with quiet its output and errors there too, for
// a program run again and again.
enum class program_streams { inherited, no_input, quiet };

// Runs path with argv, its environment given the settings (name, value) on
// top of the tracer's; every signal a process sends to the tracer is passed
// on to the program (the terminal sends its own to both).
launch_outcome run_program(const std::string &path, const std::vector<std::string> &argv,
			   const std::vector<std::pair<std::string, std::string>> &settings,
			   program_streams streams = program_streams::inherited);
