// Files put in place whole on Windows: a temporary file beside the target,
// then ReplaceFile or MoveFileEx.
#include "whole_file.h"

#include <algorithm>

#include <windows.h>

#include "last_error.h"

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
	if (!GetTempFileNameA(dir.c_str(), "cb", 0, name))
		return last_error();
	h = CreateFileA(name, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE) {
		std::string why = last_error();
		DeleteFileA(name);
		return why;
	}
	return name;
}

std::string write_in_place(const std::string &path, const std::string &text)
{
	HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
			       0, nullptr);
	std::string why = h == INVALID_HANDLE_VALUE ? last_error() : write_handle(h, text);
	if (h != INVALID_HANDLE_VALUE)
		CloseHandle(h);
	return why;
}

std::string write_and_replace(const std::string &path, const std::string &text)
{
	HANDLE h = INVALID_HANDLE_VALUE;
	std::string temp = temporary_beside(path, h);
	if (h == INVALID_HANDLE_VALUE)
		return temp;
	std::string why = write_handle(h, text);
	if (why.empty() && !FlushFileBuffers(h))
		why = last_error();
	CloseHandle(h);
	// A file replaced keeps its attributes and its access control list, as
	// ReplaceFile gives them to the file put in its place.
	bool exists = GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
	if (why.empty() && !(exists ? ReplaceFileA(full_path(path).c_str(), full_path(temp).c_str(), nullptr,
						   REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
				    : MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)))
		why = last_error();
	if (!why.empty())
		DeleteFileA(temp.c_str());
	return why;
}

} // namespace

std::string write_whole(const std::string &path, const std::string &text)
{
	if (is_directory(path))
		return "it is a directory";
	// Ctrl+C and the console's close are held off while the file is put in
	// place.
	SetConsoleCtrlHandler(nullptr, TRUE);
	std::string why = is_device(path) ? write_in_place(path, text) : write_and_replace(path, text);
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
