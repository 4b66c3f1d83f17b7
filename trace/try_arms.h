// The arms of a --try run: the C library's own copies, and each way or
// setting named in the list, checked before anything runs.
#pragma once

#include <string>
#include <vector>

struct try_arm {
	std::string name;     // as the list named it; TRY_LIBC_ARM for the C library's own
	std::string way;      // the preloaded library's way: a table's way, or TRY_LIBC_ARM
	std::string tunables; // GLIBC_TUNABLES for this arm alone, or empty for the caller's own
};

// The arms of the --try list (WAY[,WAY...], each a way of the table or
// GLIBC_TUNABLES=SETTINGS), the C library's own first; empty, and why in
// refusal, when one cannot run here or is named twice.
std::vector<try_arm> try_arms(const std::string &list, std::string &refusal);
