// A group's verdict from plain data: each way's throughput round by round
// and the visit and stretch each round was in, the ways that share code, the margin.
// The sweep decides its groups with it (rounds::decide), and a test hands
// it made-up rounds, the same cases the plot's rule is held to.
#ifndef COPYBENCH_VERDICTS_H
#define COPYBENCH_VERDICTS_H

#include <string>
#include <utility>
#include <vector>

#include "paired.h"

namespace verdicts {

// One way's trials in a group, every way's of the same rounds.
struct way {
	std::string name;
	std::vector<double> rates;  // bytes a second, round by round
	std::vector<int> visits;    // the visit each round was timed in
	std::vector<int> stretches; // the run's stretch each round was timed in, or none
	bool setting = false;       // memcpy under a --tune setting that can change this size: its question its own
	bool baseline = false;      // what the settings' questions are asked against, where not memcpy
};

struct outcome {
	bool alone = false;       // fewer than two ways to compare: then only leader is set, to the one
	std::string leader, next; // by their median ratio to memcpy over the rounds
	paired::estimate lead;    // the leader's throughput over the next's
	paired::verdict decided = paired::verdict::undecided;
	// The --tune settings whose own question is undecided, holding the
	// group undecided whatever its lead; a setting asks it only at sizes it
	// can change, and the second baseline at every size.
	std::vector<std::string> open_settings;
	// The ways asking it that are called faster or slower than the baseline.
	std::vector<std::string> apart;
};

// The leader, the next and the verdict on the leader's lead, the ways in
// the table's order.  A way whose code is another's of the group (a
// same_code pair: way, the other) is left out, as one way with it; of two
// that name each other, the first listed stays, as in the plot.
outcome decide(const std::vector<way> &ways, const std::vector<std::pair<std::string, std::string>> &same_code,
	       double margin);

// The verdict in a line: "real: avx2_loop over rep_movsb, 1.031 (1.020 to
// 1.043), 16 rounds".
std::string said(const outcome &o, int rounds);

} // namespace verdicts

#endif
