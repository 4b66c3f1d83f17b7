// What the sweep asks of the system beside its measures, on Windows: the
// memory it may use, and its console.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <io.h>
#include <windows.h>

#include "sizes.h"
#include "system.h"

namespace sizes {

size_t memory_available()
{
	MEMORYSTATUSEX m{};
	m.dwLength = sizeof m;
	if (!GlobalMemoryStatusEx(&m))
		return SIZE_MAX;
	return (size_t)std::min(m.ullAvailPhys, m.ullAvailVirtual);
}

} // namespace sizes

bool standard_descriptors_open()
{
	bool stdout_open = true;
	for (int fd = 0; fd <= 2; fd++) {
		if (_get_osfhandle(fd) >= 0)
			continue;
		stdout_open &= fd != 1;
		FILE *f = fd == 0 ? stdin : fd == 1 ? stdout : stderr;
		if (!freopen("NUL", fd == 0 ? "r" : "w", f))
			ExitProcess(1);
	}
	return stdout_open;
}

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

bool stderr_shows_progress()
{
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
}

size_t stderr_columns()
{
	CONSOLE_SCREEN_BUFFER_INFO c;
	if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &c))
		return (size_t)(c.srWindow.Right - c.srWindow.Left + 1);
	return 0;
}

// Windows has no limit on a file's size that ends a process.
void writes_past_limits_fail() {}
