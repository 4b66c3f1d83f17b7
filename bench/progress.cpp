#include "progress.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <regex>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#if defined(_WIN32)
namespace {

// The console's mode before the line asked for its escapes, for the exit,
// which the console outlives: the shell it belongs to gets it back as it
// was.
DWORD &earlier_console_mode()
{
	static DWORD mode;
	return mode;
}

void restore_console_mode() { SetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), earlier_console_mode()); }

} // namespace
#endif

bool stderr_shows_progress()
{
#if defined(_WIN32)
	// A console rewrites a line with the same two escapes as a terminal once
	// it is asked to; one too old to be asked is left without the line.
	HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
	DWORD mode;
	if (!_isatty(_fileno(stderr)) || !GetConsoleMode(h, &mode))
		return false;
	if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING)
		return true;
	if (!SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
		return false;
	earlier_console_mode() = mode;
	atexit(restore_console_mode);
	return true;
#else
	return isatty(STDERR_FILENO);
#endif
}

size_t benchmarks_run(const std::vector<std::string> &names, std::string filter)
{
	if (filter.empty() || filter == "all")
		filter = ".";
	bool inverted = filter[0] == '-';
	if (inverted)
		filter.erase(0, 1);
	std::regex re;
	try {
		re = std::regex(filter, std::regex::extended);
	} catch (const std::regex_error &) {
		return 0;
	}
	size_t n = 0;
	for (const std::string &name : names)
		n += std::regex_search(name, re) != inverted;
	return n;
}

namespace {

// The width of the terminal standard error is, or 0 where it is not known.
size_t columns()
{
#if defined(_WIN32)
	CONSOLE_SCREEN_BUFFER_INFO c;
	if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &c))
		return (size_t)(c.srWindow.Right - c.srWindow.Left + 1);
#else
	struct winsize w {};
	if (ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0)
		return w.ws_col;
#endif
	return 0;
}

std::string minutes(double seconds)
{
	long s = (long)seconds;
	char text[32];
	if (s >= 3600)
		snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
	else
		snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
	return text;
}

} // namespace

void progress_line::begin(size_t benchmarks, int repetitions_each, bool show)
{
	total = (long long)benchmarks * repetitions_each;
	repetitions = repetitions_each;
	shown = show;
	begun = clock::now();
}

void progress_line::calling(const std::string &name, long long iterations)
{
	benchmark &b = seen[name];
	bool next = b.started == 0 || iterations <= b.last_iterations;
	b.last_iterations = iterations;
	if (next && b.started < repetitions) {
		clock::time_point t = clock::now();
		finish(t);
		b.started++;
		started++;
		running = true;
		running_first = b.started == 1;
		running_since = t;
		draw(false);
	}
}

void progress_line::reported(const std::string &name)
{
	finish(clock::now());
	benchmark &b = seen[name];
	started += repetitions - b.started;
	b.started = repetitions;
	draw(done() == total);
}

void progress_line::finish(clock::time_point t)
{
	if (!running)
		return;
	repetitions_of_a_kind &k = running_first ? first : later;
	k.done++;
	k.spent += t - running_since;
	running = false;
}

double progress_line::seconds_left() const
{
	// Each kind at its own mean so far, or at the other's until one is done.
	long long benchmarks = total / repetitions;
	double f = first.done ? first.mean() : later.mean(), l = later.done ? later.mean() : first.mean();
	return (double)std::max(0LL, benchmarks - first.done) * f +
	       (double)std::max(0LL, total - benchmarks - later.done) * l;
}

std::string progress_line::line() const
{
	double spent = std::chrono::duration<double>(clock::now() - begun).count();
	std::string s = "copybench-sweep: " + std::to_string(done()) + " of " + std::to_string(total) +
			" repetitions done, " + minutes(spent) + " spent";
	if (done() > 0 && done() < total)
		s += ", about " + minutes(seconds_left()) + " left";
	return s;
}

void progress_line::draw(bool now)
{
	// Ten lines a second are as many as can be read.
	clock::time_point t = clock::now();
	if (!shown || (!now && drawn && t - last_drawn < std::chrono::milliseconds(100)))
		return;
	last_drawn = t;
	std::string s = line();
	// A line wider than the terminal would wrap, and \r go back to the
	// start of its last row only.
	size_t width = columns();
	if (width > 0 && s.size() >= width)
		s.resize(width - 1);
	fprintf(stderr, "\r%s\033[K", s.c_str());
	fflush(stderr);
	drawn = true;
}

void progress_line::erase()
{
	if (!drawn)
		return;
	fputs("\r\033[K", stderr);
	fflush(stderr);
	drawn = false;
}
