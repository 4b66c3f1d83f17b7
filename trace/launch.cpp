#include "launch.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double now()
{
	timespec t{};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

double seconds(const timeval &t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }

// In the child, before exec: its standard streams as asked.
void redirect(program_streams streams)
{
	if (streams == program_streams::inherited)
		return;
	int null = open("/dev/null", O_RDWR);
	if (null < 0)
		return;
	dup2(null, 0);
	if (streams == program_streams::quiet) {
		dup2(null, 1);
		dup2(null, 2);
	}
	if (null > 2)
		close(null);
}

} // namespace

launch_outcome run_program(const std::string &path, const std::vector<std::string> &argv,
			   const std::vector<std::pair<std::string, std::string>> &settings, program_streams streams)
{
	launch_outcome outcome;
	std::vector<char *> args;
	args.reserve(argv.size() + 1);
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);

	// Every signal is waited for, not caught: blocked here before the fork,
	// unblocked in the program before it starts.  One that a process sends
	// the tracer goes on to the program, whatever it is: one left to its
	// default would end the tracer and leave the program running, orphaned,
	// and the records behind.  (SIGKILL and SIGSTOP cannot be blocked; a
	// fault of the tracer's own is delivered all the same.)
	sigset_t waited, before;
	sigfillset(&waited);
	sigprocmask(SIG_BLOCK, &waited, &before);

	// The child tells through this pipe why exec failed; it closes unread
	// when exec succeeds.
	int report[2];
	if (pipe2(report, O_CLOEXEC) != 0) {
		outcome.error = std::string("pipe: ") + strerror(errno);
		sigprocmask(SIG_SETMASK, &before, nullptr);
		return outcome;
	}
	double start = now();
	pid_t child = fork();
	if (child < 0) {
		outcome.error = std::string("fork: ") + strerror(errno);
		close(report[0]);
		close(report[1]);
		sigprocmask(SIG_SETMASK, &before, nullptr);
		return outcome;
	}
	if (child == 0) {
		close(report[0]);
		for (const auto &[name, value] : settings)
			setenv(name.c_str(), value.c_str(), 1);
		redirect(streams);
		sigprocmask(SIG_SETMASK, &before, nullptr);
		execv(path.c_str(), args.data());
		int e = errno;
		ssize_t written = write(report[1], &e, sizeof e);
		(void)written;
		_exit(127);
	}
	close(report[1]);
	int exec_errno = 0;
	ssize_t got;
	do
		got = read(report[0], &exec_errno, sizeof exec_errno);
	while (got < 0 && errno == EINTR);
	close(report[0]);

	for (;;) {
		siginfo_t info{};
		int s = sigwaitinfo(&waited, &info);
		if (s < 0)
			continue;
		if (s != SIGCHLD) {
			// Sent by a process (kill, not the terminal, whose signals
			// reach the program's process group by themselves).
			if (info.si_code <= 0)
				kill(child, s);
			if (s == SIGINT || s == SIGTERM || s == SIGHUP || s == SIGQUIT)
				outcome.stopped = true;
			continue;
		}
		int status = 0;
		rusage usage{};
		if (wait4(child, &status, WNOHANG, &usage) == child) {
			outcome.wall_seconds = now() - start;
			outcome.user_seconds = seconds(usage.ru_utime);
			outcome.system_seconds = seconds(usage.ru_stime);
			outcome.wait_status = status;
			break;
		}
	}
	sigprocmask(SIG_SETMASK, &before, nullptr);
	if (got == sizeof exec_errno) {
		outcome.error = strerror(exec_errno);
		return outcome;
	}
	outcome.ran = true;
	return outcome;
}
