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

// The tracing library's record of one run's copies.
struct try_copies {
	uint64_t calls = 0;                     // of every function it stands in for
	uint64_t samples = 0, copy_samples = 0; // the run's, and those inside copies
	std::optional<double> share;            // copy_samples over samples; none where unsampled
	std::optional<double> share_low, share_high;
	std::optional<double> seconds;         // share times the run's CPU seconds
	std::optional<std::string> unmeasured; // why share and seconds are none
};

struct try_timing {
	double wall_seconds = 0, user_seconds = 0, system_seconds = 0;
	try_copies copies;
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
	paired::estimate wall, cpu, copy;
	std::string wall_verdict, cpu_verdict, copy_verdict; // "faster", "slower", "level" or "undecided"
	bool cpu_measured = false;                           // false where a run's CPU time read 0
	bool copy_measured = false; // false where a run's copies were not sampled, or none fell in them
};

// Every arm but the first against the first.
std::vector<try_comparison> compare_arms(const try_result &r);

std::string try_json(const try_result &r, const std::vector<try_comparison> &c);
std::string try_summary(const try_result &r, const std::vector<try_comparison> &c);
