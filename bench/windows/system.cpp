// What the sweep asks of the system beside its measures, on Windows: the
// memory it may use, and its files written whole.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <io.h>
#include <windows.h>

#include "reporters.h"
#include "sizes.h"
#include "system.h"
#include "last_error.h"

std::string last_error()
{
	char text[256];
	DWORD e = GetLastError();
	DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0, text,
				 sizeof text, nullptr);
	while (n && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.'))
		n--;
	return n ? std::string(text, n) : "error " + std::to_string(e);
}

namespace {

std::string directory_of(const std::string &path)
{
	size_t slash = path.find_last_of("/\\");
	return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

bool is_directory(const std::string &path)
{
	DWORD a = GetFileAttributesA(path.c_str());
	return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// A file that is not on disk (the console, NUL, a pipe) is written in place.
bool is_device(const std::string &path)
{
	HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return false;
	bool device = GetFileType(h) != FILE_TYPE_DISK;
	CloseHandle(h);
	return device;
}

// The path in full, with backslashes: Wine's ReplaceFile takes no other.
std::string full_path(const std::string &path)
{
	char full[MAX_PATH];
	DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
	return n > 0 && n < sizeof full ? std::string(full, n) : path;
}

std::string write_handle(HANDLE h, const std::string &text)
{
	for (size_t done = 0; done < text.size();) {
		DWORD n = 0, chunk = (DWORD)std::min<size_t>(text.size() - done, 1 << 30);
		if (!WriteFile(h, text.data() + done, chunk, &n, nullptr))
			return last_error();
		if (n == 0)
			return "nothing written";
		done += n;
	}
	return "";
}

std::string temporary_beside(const std::string &path, HANDLE &h)
{
	std::string dir = directory_of(path);
	char name[MAX_PATH];
	if (!GetTempFileNameA(dir.c_str(), "cbs", 0, name))
		return last_error();
	h = CreateFileA(name, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE) {
		std::string why = last_error();
		DeleteFileA(name);
		return why;
	}
	return name;
}

} // namespace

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

std::string write_whole(const std::string &path, const std::string &text)
{
	if (is_directory(path))
		return "it is a directory";
	// Ctrl+C and the console's close are held off while the file is put in
	// place.
	SetConsoleCtrlHandler(nullptr, TRUE);
	std::string why;
	if (is_device(path)) {
		HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
				       OPEN_EXISTING, 0, nullptr);
		why = h == INVALID_HANDLE_VALUE ? last_error() : write_handle(h, text);
		if (h != INVALID_HANDLE_VALUE)
			CloseHandle(h);
	} else {
		HANDLE h = INVALID_HANDLE_VALUE;
		std::string temp = temporary_beside(path, h);
		if (h == INVALID_HANDLE_VALUE) {
			why = temp;
		} else {
			why = write_handle(h, text);
			if (why.empty() && !FlushFileBuffers(h))
				why = last_error();
			CloseHandle(h);
			// A file replaced keeps its attributes and its access control
			// list, as ReplaceFile gives them to the file put in its place.
			bool exists = GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
			if (why.empty() &&
			    !(exists ? ReplaceFileA(full_path(path).c_str(), full_path(temp).c_str(), nullptr,
						    REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
				     : MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)))
				why = last_error();
			if (!why.empty())
				DeleteFileA(temp.c_str());
		}
	}
	SetConsoleCtrlHandler(nullptr, FALSE);
	return why;
}

std::string cannot_write(const std::string &path)
{
	if (is_directory(path))
		return "it is a directory";
	if (is_device(path))
		return "";
	// A file there that may not be written (read-only, or denied by its
	// access control list) is refused, as cmd's copy refuses it: opened for
	// writing and left as it is.
	if (DWORD a = GetFileAttributesA(path.c_str()); a != INVALID_FILE_ATTRIBUTES) {
		if (a & FILE_ATTRIBUTE_READONLY)
			return "it is read-only";
		HANDLE f =
			CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
				    nullptr, OPEN_EXISTING, 0, nullptr);
		if (f == INVALID_HANDLE_VALUE)
			return last_error();
		CloseHandle(f);
	}
	HANDLE h = INVALID_HANDLE_VALUE;
	std::string temp = temporary_beside(path, h);
	if (h == INVALID_HANDLE_VALUE)
		return temp;
	CloseHandle(h);
	DeleteFileA(temp.c_str());
	return "";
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
