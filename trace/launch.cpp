#include "launch.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

launch_outcome run_program(const std::string &path, const std::vector<std::string> &argv,
			   const std::vector<std::pair<std::string, std::string>> &settings)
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
			continue;
		}
		int status = 0;
		pid_t done = waitpid(child, &status, WNOHANG);
		if (done == child) {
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
