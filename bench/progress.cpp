#include "progress.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>

#include "program.h"
#include "system.h"

namespace {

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
	size_t width = stderr_columns();
	if (width > 0 && s.size() >= width)
		s.resize(width - 1);
	fprintf(stderr, "\r%s\033[K", s.c_str());
	fflush(stderr);
	drawn = true;
}

std::string progress_line::line() const
{
	double spent = std::chrono::duration<double>(clock::now() - begun).count();
	return std::string(program) + ": " + std::to_string(decided) + " of " + std::to_string(groups) +
	       " groups decided, " + minutes(spent) + " spent, about " + minutes(left) + " left";
}

void progress_line::erase()
{
	if (!drawn)
		return;
	fputs("\r\033[K", stderr);
	fflush(stderr);
	drawn = false;
}
