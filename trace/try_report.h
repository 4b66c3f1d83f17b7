// What a --try run found: each arm's times against the C library's own,
// paired by round, by the sweep's own rule (bench/paired.h); as JSON and as
// a few lines for a person.
#pragma once

#include "paired.h"
#include "try_arms.h"

#include <optional>
#include <string>
#include <vector>

// The level verdict's margin, the sweep's default --level-margin.
inline constexpr double try_level_margin = 0.02;

struct try_timing {
	double wall_seconds = 0, user_seconds = 0, system_seconds = 0;
};

struct try_result {
	std::vector<std::string> command; // as given after --
	std::string program;              // where it was found
	std::vector<try_arm> arms;        // the C library's own first
	bool check = false;
	int rounds_asked = 0;
	double budget_seconds = 0;
	double seconds = 0;                       // the whole run's
	std::vector<std::vector<size_t>> order;   // each round's arms, by index, as they ran
	std::vector<std::vector<try_timing>> ran; // [round][arm]
	std::optional<int> exit_status;           // the program's, the same under every arm
	std::optional<int> signal;
};

// One arm against the C library's own, its time over that one's.
struct try_comparison {
	size_t arm = 0;
	paired::estimate wall, cpu;
	std::string wall_verdict, cpu_verdict; // "faster", "slower", "level" or "undecided"
	bool cpu_measured = false;             // false where a run's CPU time read 0
};

// Every arm but the first against the first.
std::vector<try_comparison> compare_arms(const try_result &r);

std::string try_json(const try_result &r, const std::vector<try_comparison> &c);
std::string try_summary(const try_result &r, const std::vector<try_comparison> &c);
