// The sweep's calls on Linux: the process's descriptors and limits, the
// terminal, the memory it may map, and files put in place whole.
#include "system.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "reporters.h"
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

namespace {

std::string directory_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The file a path names, through any symbolic links, so that a link is
// followed and not replaced.
std::string resolved(const std::string &path)
{
	char real[PATH_MAX];
	struct stat st {};
	return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && realpath(path.c_str(), real) ? real : path;
}

std::string write_fd(int fd, const std::string &text)
{
	for (size_t done = 0; done < text.size();) {
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return n < 0 ? strerror(errno) : "nothing written";
		done += (size_t)n;
	}
	return "";
}

} // namespace

std::string write_whole(const std::string &given, const std::string &text)
{
	std::string path = resolved(given);
	struct stat st {};
	bool exists = stat(path.c_str(), &st) == 0;
	if (exists && S_ISDIR(st.st_mode))
		return "it is a directory";
	sigset_t ending, before;
	sigemptyset(&ending);
	for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
		sigaddset(&ending, s);
	sigprocmask(SIG_BLOCK, &ending, &before);
	std::string why;
	if (exists && !S_ISREG(st.st_mode)) {
		int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
		why = fd < 0 ? strerror(errno) : write_fd(fd, text);
		if (fd >= 0 && close(fd) != 0 && why.empty())
			why = strerror(errno);
	} else {
		std::string temp = directory_of(path) + "/.copybench-sweep-XXXXXX";
		int fd = mkstemp(temp.data());
		if (fd < 0) {
			why = strerror(errno);
		} else {
			mode_t mask = umask(0);
			umask(mask);
			why = write_fd(fd, text);
			// Owner first, as a change of owner clears the set-id bits; an
			// owner or group not this process's to give stays its own.
			if (exists && fchown(fd, st.st_uid, st.st_gid) != 0)
				(void)fchown(fd, (uid_t)-1, st.st_gid);
			mode_t mode = exists ? st.st_mode & 07777 : 0666 & ~mask;
			if (why.empty() && (fchmod(fd, mode) != 0 || fsync(fd) != 0))
				why = strerror(errno);
			if (close(fd) != 0 && why.empty())
				why = strerror(errno);
			if (why.empty() && rename(temp.c_str(), path.c_str()) != 0)
				why = strerror(errno);
			if (!why.empty())
				unlink(temp.c_str());
		}
	}
	sigprocmask(SIG_SETMASK, &before, nullptr);
	return why;
}

std::string cannot_write(const std::string &given)
{
	std::string path = resolved(given);
	struct stat st {};
	if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
		return "it is a directory";
	if (stat(path.c_str(), &st) == 0) {
		// Opened for writing and left as it is: no byte is written.
		int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
		if (fd < 0)
			return strerror(errno);
		close(fd);
		if (!S_ISREG(st.st_mode))
			return "";
	}
	std::string temp = directory_of(path) + "/.copybench-sweep-XXXXXX";
	int fd = mkstemp(temp.data());
	if (fd < 0)
		return strerror(errno);
	close(fd);
	unlink(temp.c_str());
	return "";
}
