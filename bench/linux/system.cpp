// The sweep's calls on Linux: the process's descriptors and limits, the
// terminal, and the memory it may map.
#include "system.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "sizes.h"

// Descriptors 0 to 2 open before anything else is: a file opened onto a
// closed descriptor 1 would receive the console table.  Returns false when
// standard output was closed, since the table is then lost.
bool standard_descriptors_open()
{
	bool stdout_open = true;
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
			continue;
		stdout_open &= fd != 1;
		if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
			_exit(1);
	}
	return stdout_open;
}

void writes_past_limits_fail()
{
	// A write past the file-size limit fails and is reported, where the
	// signal would end the run with the file half written.
	signal(SIGXFSZ, SIG_IGN);
}

bool stderr_shows_progress() { return isatty(STDERR_FILENO); }

size_t stderr_columns()
{
	struct winsize w {};
	return ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0 ? w.ws_col : 0;
}

namespace sizes {

size_t memory_available()
{
	size_t available = SIZE_MAX;
	std::ifstream meminfo("/proc/meminfo");
	std::string key;
	size_t kib;
	while (meminfo >> key >> kib && meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n'))
		if (key == "MemAvailable:")
			available = kib << 10;
	rlimit limit{};
	if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
		available = std::min(available, (size_t)limit.rlim_cur);
	return available;
}

} // namespace sizes
