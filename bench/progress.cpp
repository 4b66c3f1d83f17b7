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

std::vector<bool> run_by_filter(const std::vector<std::string> &names, std::string filter)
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
		return std::vector<bool>(names.size(), false);
	}
	std::vector<bool> run;
	run.reserve(names.size());
	for (const std::string &name : names)
		run.push_back(std::regex_search(name, re) != inverted);
	return run;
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

void progress_line::begin(bool show)
{
	shown = show;
	begun = clock::now();
}

void progress_line::show(size_t decided_now, size_t all, double seconds_left, bool now)
{
	decided = decided_now, groups = all, left = seconds_left;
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

std::string progress_line::line() const
{
	double spent = std::chrono::duration<double>(clock::now() - begun).count();
	return "copybench-sweep: " + std::to_string(decided) + " of " + std::to_string(groups) + " groups decided, " +
	       minutes(spent) + " spent, about " + minutes(left) + " left";
}

void progress_line::erase()
{
	if (!drawn)
		return;
	fputs("\r\033[K", stderr);
	fflush(stderr);
	drawn = false;
}
