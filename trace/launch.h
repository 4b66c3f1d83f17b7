// Running the program with the tracing library preloaded, and waiting for it.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct launch_outcome {
	bool ran = false;    // false: it could not be started, error says why
	int wait_status = 0; // as waitpid gives it, when it ran
	std::string error;
};

// Runs path with argv, its environment given the settings (name, value) on
// top of the tracer's; every signal a process sends to the tracer is passed
// on to the program (the terminal sends its own to both).
launch_outcome run_program(const std::string &path, const std::vector<std::string> &argv,
			   const std::vector<std::pair<std::string, std::string>> &settings);
