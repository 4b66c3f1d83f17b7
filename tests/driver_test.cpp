// copybench end to end: the real binary, started as a user would start it,
// its standard output and standard error captured in full.
//
//   driver_test [gtest flags] --program=PATH [--launcher=PATH] [--env=NAME=VALUE]...
//               [--shim=PATH] [--gdb=PATH --gdb-script=PATH] [--crlf]
//
// --launcher runs the program through another program (Wine, for the
// Windows build), with --env added to its environment; --shim names the
// LD_PRELOAD library that scripts the clock, and --gdb and --gdb-script the
// debugger and the script that trace its calls (the tests that need them
// are skipped without them); --crlf expects the Windows line ending.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

std::string program, launcher, shim, gdb, gdb_script;
std::vector<std::string> env_for_program;
std::string eol = "\n";

enum class stdout_to { pipe, dev_full, closed };

struct run_result {
	int status = -1; // exit status, or -1 if the program did not exit normally
	std::string out, err;
};

// Runs the program with args and extra environment entries, and collects
// everything it writes.
run_result run(const std::vector<std::string> &args, stdout_to where = stdout_to::pipe,
	       const std::vector<std::string> &env_extra = {}, const std::vector<std::string> &through = {launcher})
{
	std::vector<std::string> argv_s;
	for (auto &t : through)
		if (!t.empty())
			argv_s.push_back(t);
	argv_s.push_back(program);
	argv_s.insert(argv_s.end(), args.begin(), args.end());
	std::vector<char *> argv;
	argv.reserve(argv_s.size() + 1);
	for (auto &a : argv_s)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	std::vector<std::string> env_s(env_extra);
	env_s.insert(env_s.end(), env_for_program.begin(), env_for_program.end());
	for (char **e = environ; *e; e++)
		env_s.emplace_back(*e);
	std::vector<char *> envp;
	envp.reserve(env_s.size() + 1);
	for (auto &e : env_s)
		envp.push_back(e.data());
	envp.push_back(nullptr);

	int out[2], err[2];
	if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
		throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	switch (where) {
	case stdout_to::pipe:
		posix_spawn_file_actions_adddup2(&fa, out[1], 1);
		break;
	case stdout_to::dev_full:
		posix_spawn_file_actions_addopen(&fa, 1, "/dev/full", O_WRONLY, 0);
		break;
	case stdout_to::closed:
		posix_spawn_file_actions_addclose(&fa, 1);
		break;
	}
	posix_spawn_file_actions_adddup2(&fa, err[1], 2);

	pid_t pid;
	int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
	posix_spawn_file_actions_destroy(&fa);
	close(out[1]);
	close(err[1]);
	if (rc != 0) {
		close(out[0]);
		close(err[0]);
		throw std::runtime_error("cannot start " + argv_s[0] + ": " + std::strerror(rc));
	}

	run_result r;
	pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
	std::string *sinks[2] = {&r.out, &r.err};
	int open_fds = 2;
	while (open_fds > 0) {
		if (poll(fds, 2, -1) < 0 && errno != EINTR)
			break;
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			char buf[4096];
			ssize_t n = read(fds[i].fd, buf, sizeof buf);
			if (n > 0) {
				sinks[i]->append(buf, (size_t)n);
			} else if (n == 0 || errno != EINTR) {
				close(fds[i].fd);
				fds[i].fd = -1;
				open_fds--;
			}
		}
	}
	int ws;
	while (waitpid(pid, &ws, 0) < 0 && errno == EINTR)
		;
	r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
	return r;
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	size_t at = 0, next;
	while ((next = text.find(eol, at)) != std::string::npos) {
		lines.push_back(text.substr(at, next - at));
		at = next + eol.size();
	}
	if (at < text.size())
		lines.push_back(text.substr(at) + "<no line end>");
	return lines;
}

const char *const labels[4] = {"First ", "Second", "Third ", "Fourth"};

// Every line: the label, a space, a fixed-point number with exactly twenty
// decimals, the letter s.  Nothing else anywhere in the output.
void expect_report(const run_result &r)
{
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	ASSERT_EQ(r.out.size() >= eol.size() ? r.out.substr(r.out.size() - eol.size()) : "", eol)
		<< "output does not end in a line end: " << r.out;
	std::vector<std::string> lines = lines_of(r.out);
	ASSERT_EQ(lines.size(), 4u) << r.out;
	for (int i = 0; i < 4; i++) {
		std::regex shape(std::string("^") + labels[i] + " -?[0-9]+\\.[0-9]{20}s$");
		EXPECT_TRUE(std::regex_match(lines[i], shape)) << "line " << i + 1 << ": " << lines[i];
	}
}

struct argument_case {
	const char *name;
	std::vector<std::string> args;
};

void PrintTo(const argument_case &c, std::ostream *os) { *os << c.name; }

class Arguments : public ::testing::TestWithParam<argument_case> {};

TEST_P(Arguments, AreIgnored) { expect_report(run(GetParam().args)); }

INSTANTIATE_TEST_SUITE_P(Driver, Arguments,
			 ::testing::Values(argument_case{"None", {}}, argument_case{"Help", {"--help"}},
					   argument_case{"OptionsAndWildcards",
							 {"", "-", "--", "-v", "/?", "*", "*.*", "?"}},
					   argument_case{"FormatsQuotesAndBadUtf8",
							 {"%s%s%s%n", "a b\tc", "\"quoted\"", "\xff\xfe\x80"}},
					   argument_case{"TwoHundred", std::vector<std::string>(200, "x")},
					   argument_case{"OneLong", {std::string(32000, 'y')}}),
			 [](const auto &info) { return std::string(info.param.name); });

// Scripted clock readings and the line each must produce.
struct clock_case {
	const char *name;
	const char *start, *end;
	const char *seconds; // as printed, without the trailing s
};

const clock_case clock_cases[] = {
	// The borrow across a second boundary: 0.2 is not a binary fraction,
	// and all twenty digits of the nearest double are shown.
	{"BorrowAcrossSecond", "100.900000000", "101.100000000", "0.20000000000000001110"},
	{"EqualReadings", "1700000000.123456789", "1700000000.123456789", "0.00000000000000000000"},
	{"ClockSetBack", "200.700000000", "200.200000000", "-0.50000000000000000000"},
	{"ClockSetBackBySeconds", "200.000000000", "197.000000000", "-3.00000000000000000000"},
	{"WholeSecondsEqualNanoseconds", "5.000000123", "8.000000123", "3.00000000000000000000"},
	{"NoBorrowAtZeroNanoseconds", "7.250000000", "7.250000000", "0.00000000000000000000"},
	{"OneNanosecond", "9.999999999", "10.000000000", "0.00000000100000000000"},
	{"LastNanosecondOfASecond", "0.000000000", "0.999999999", "0.99999999900000002828"},
	// Whole seconds and nanoseconds both: the nanoseconds are divided
	// first and the seconds added last, which rounds differently from
	// adding before dividing.
	{"SecondsAndNanoseconds", "100.000000000", "101.000064438", "1.00006443799999988897"},
};

void PrintTo(const clock_case &c, std::ostream *os) { *os << c.start << " to " << c.end; }

class NeedsShim : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (shim.empty())
			GTEST_SKIP() << "clock scripting needs the LD_PRELOAD shim, not given for this build";
	}
};

class ScriptedClock : public NeedsShim, public ::testing::WithParamInterface<clock_case> {};

run_result run_with_readings(const std::string &readings, const std::string &log = "")
{
	std::vector<std::string> env = {"LD_PRELOAD=" + shim, "CLOCK_SHIM_READINGS=" + readings};
	if (!log.empty())
		env.push_back("CLOCK_SHIM_LOG=" + log);
	return run({}, stdout_to::pipe, env);
}

TEST_P(ScriptedClock, PrintsTheElapsedSecondsOfEveryWindow)
{
	const clock_case &c = GetParam();
	std::string readings;
	for (int i = 0; i < 4; i++)
		readings += std::string(c.start) + " " + c.end + " ";
	run_result r = run_with_readings(readings);
	expect_report(r);
	std::vector<std::string> lines = lines_of(r.out);
	ASSERT_EQ(lines.size(), 4u);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(lines[i], std::string(labels[i]) + " " + c.seconds + "s");
}

INSTANTIATE_TEST_SUITE_P(Driver, ScriptedClock, ::testing::ValuesIn(clock_cases),
			 [](const auto &info) { return std::string(info.param.name); });

class TimedWindows : public NeedsShim {};

// Each window is reported on its own line, in order: four different
// elapsed times come out in the order they were taken.
TEST_F(TimedWindows, AreReportedInOrder)
{
	run_result r = run_with_readings("10.000000000 11.000000000 "
					 "20.000000000 22.000000000 "
					 "30.000000000 33.000000000 "
					 "40.000000000 44.000000000");
	expect_report(r);
	EXPECT_EQ(r.out, "First  1.00000000000000000000s" + eol + "Second 2.00000000000000000000s" + eol +
				 "Third  3.00000000000000000000s" + eol + "Fourth 4.00000000000000000000s" + eol);
}

// Eight calendar-clock readings, two around each copy, and the C runtime's
// memcpy called once, for 65536 bytes, inside the fourth window and nowhere
// else.
TEST_F(TimedWindows, HoldOneCopyEachAndTheLastARealMemcpy)
{
	char path[] = "/tmp/copybench-calls-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	close(fd);
	run_result r = run_with_readings("1.000000000 1.000001000 2.000000000 2.000001000 "
					 "3.000000000 3.000001000 4.000000000 4.000001000",
					 path);
	expect_report(r);

	std::string log;
	fd = open(path, O_RDONLY);
	ASSERT_GE(fd, 0);
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		log.append(buf, (size_t)n);
	close(fd);
	unlink(path);
	EXPECT_EQ(log, "clock 1\nclock 1\n"
		       "clock 1\nclock 1\n"
		       "clock 1\nclock 1\n"
		       "clock 1\nmemcpy 65536\nclock 1\n");
}

// Under the debugger: each routine is called exactly once, in the order of
// the report, with the program's destination and source buffers and the
// full 64 KiB, between a reading into start and a reading into end.  Both
// buffers start on a page, so each copy covers 16 pages of each, and no page
// of either is in memory until the first copy touches it: that copy pays
// for first touching them, and the ones after it do not.
TEST(CallTrace, EachCopyOnceInOrderBetweenItsTwoReadings)
{
	if (gdb.empty() || gdb_script.empty() || !launcher.empty())
		GTEST_SKIP() << "needs gdb and a native build";
	run_result r = run({}, stdout_to::pipe, {}, {gdb, "-q", "-batch", "-nx", "-x", gdb_script});
	ASSERT_EQ(r.status, 0) << r.err;
	std::string trace;
	for (const std::string &line : lines_of(r.out))
		if (std::regex_search(line, std::regex("^(timespec_get|_?memcpy|buffer)")))
			trace += line + "\n";
	const std::string window = "timespec_get start 1\n%b%s dest str 65536\ntimespec_get end 1\n";
	const std::string buffers = "buffer str at page offset 0, spans 16 pages, %n resident\n"
				    "buffer dest at page offset 0, spans 16 pages, %n resident\n";
	std::string expected;
	for (const char *routine : {"_memcpy", "_memcpy_l", "_memcpy_q", "memcpy"}) {
		std::string b = routine == std::string("_memcpy") ? std::regex_replace(buffers, std::regex("%n"), "0")
				: routine == std::string("_memcpy_l")
					? std::regex_replace(buffers, std::regex("%n"), "16")
					: "";
		expected +=
			std::regex_replace(std::regex_replace(window, std::regex("%b"), b), std::regex("%s"), routine);
	}
	EXPECT_EQ(trace, expected);
}

// When the report cannot be written, the run says so on standard error and
// fails, instead of exiting 0 with the measurement lost.
struct unwritable_case {
	const char *name;
	stdout_to where;
	int reason;
};

void PrintTo(const unwritable_case &c, std::ostream *os) { *os << c.name; }

class UnwritableOutput : public ::testing::TestWithParam<unwritable_case> {};

TEST_P(UnwritableOutput, FailsWithOneLineOnStandardError)
{
	const unwritable_case &c = GetParam();
	run_result r = run({}, c.where);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	std::vector<std::string> lines = lines_of(r.err);
	ASSERT_EQ(lines.size(), 1u) << r.err;
	EXPECT_TRUE(std::regex_match(lines[0], std::regex("^copybench: cannot write standard output: .+$")))
		<< lines[0];
	// The reason is the system's own text; only this process's C library
	// is known to word it the same way as the program's.
	if (launcher.empty()) {
		EXPECT_NE(lines[0].find(std::strerror(c.reason)), std::string::npos) << lines[0];
	}
}

INSTANTIATE_TEST_SUITE_P(Driver, UnwritableOutput,
			 ::testing::Values(unwritable_case{"DiskFull", stdout_to::dev_full, ENOSPC},
					   unwritable_case{"Closed", stdout_to::closed, EBADF}),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (a.rfind("--program=", 0) == 0)
			program = a.substr(10);
		else if (a.rfind("--launcher=", 0) == 0)
			launcher = a.substr(11);
		else if (a.rfind("--env=", 0) == 0)
			env_for_program.push_back(a.substr(6));
		else if (a.rfind("--shim=", 0) == 0)
			shim = a.substr(7);
		else if (a.rfind("--gdb=", 0) == 0)
			gdb = a.substr(6);
		else if (a.rfind("--gdb-script=", 0) == 0)
			gdb_script = a.substr(13);
		else if (a == "--crlf")
			eol = "\r\n";
		else {
			fprintf(stderr, "driver_test: unknown argument %s\n", argv[i]);
			return 2;
		}
	}
	if (program.empty() && !GTEST_FLAG_GET(list_tests)) {
		fprintf(stderr, "driver_test: --program=PATH is required\n");
		return 2;
	}
	return RUN_ALL_TESTS();
}
