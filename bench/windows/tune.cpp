// GLIBC_TUNABLES are glibc's: Windows' C runtimes have none to try.
#include "tune.h"

namespace tune {

// No setting to try, and the string passed in is left as it was.
std::vector<setting> settings(size_t, size_t, std::string &) { return {}; }

const char *refused() { return "--tune tries glibc's GLIBC_TUNABLES, which Windows' C runtimes do not have"; }

struct child::process {};

// The refusal is stored at construction, so that check and trial can hand it back without starting
// a process.
child::child(const setting &s, int) : s(s), why(refused()) {}

child::~child() = default;

buffers::check_result child::check(size_t, size_t, size_t) { return {buffers::check_result::could_not_run, why}; }

size_t child::take_turn() { return 0; }

timed child::trial(size_t, rounds::kind, size_t, size_t, size_t, long long, int, bool)
{
	timed t;
	t.failed = why;
	return t;
}

int serve(int) { return 1; }

} // namespace tune
