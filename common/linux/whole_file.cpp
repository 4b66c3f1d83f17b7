// Files put in place whole on Linux: mkstemp beside the target, then rename.
#include "whole_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string temporary_beside(const std::string &path) { return directory_of(path) + "/.copybench-XXXXXX"; }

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

std::string write_in_place(const std::string &path, const std::string &text)
{
	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	std::string why = fd < 0 ? strerror(errno) : write_fd(fd, text);
	if (fd >= 0 && close(fd) != 0 && why.empty())
		why = strerror(errno);
	return why;
}

// exists: whether st is the file being replaced, whose mode and owner the
// new one takes.
std::string write_and_rename(const std::string &path, const std::string &text, bool exists, const struct stat &st)
{
	std::string temp = temporary_beside(path);
	int fd = mkstemp(temp.data());
	if (fd < 0)
		return strerror(errno);
	mode_t mask = umask(0);
	umask(mask);
	std::string why = write_fd(fd, text);
	// Owner first, as a change of owner clears the set-id bits; an owner or
	// group not this process's to give stays its own.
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
	return why;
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
	// A write past the file-size limit fails and is reported, where the
	// signal would end the process with the file half written; the
	// disposition is put back after, as a program the caller starts later
	// inherits it.
	struct sigaction ignored {
	}, earlier{};
	ignored.sa_handler = SIG_IGN;
	sigaction(SIGXFSZ, &ignored, &earlier);
	std::string why =
		exists && !S_ISREG(st.st_mode) ? write_in_place(path, text) : write_and_rename(path, text, exists, st);
	sigaction(SIGXFSZ, &earlier, nullptr);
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
	std::string temp = temporary_beside(path);
	int fd = mkstemp(temp.data());
	if (fd < 0)
		return strerror(errno);
	close(fd);
	unlink(temp.c_str());
	return "";
}
