// Runs a program in this console and says the console's mode on standard
// error before and after it: whether the program gave the console back as
// it found it.  The escapes a progress line asks for are off before it.
//
//     console_mode PROGRAM [ARGUMENT...]   prints "before M after N status S"

#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
	HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
	DWORD before = 0, after = 0, status = 0;
	if (argc < 2 || !GetConsoleMode(h, &before)) {
		printf("standard error is no console (error %lu)\n", GetLastError());
		return 2;
	}
	before &= ~(DWORD)ENABLE_VIRTUAL_TERMINAL_PROCESSING;
	if (!SetConsoleMode(h, before)) {
		printf("cannot set the console's mode (error %lu)\n", GetLastError());
		return 2;
	}
	std::string line;
	for (int i = 1; i < argc; i++)
		line += std::string(i > 1 ? " " : "") + "\"" + argv[i] + "\"";
	STARTUPINFOA si{};
	si.cb = sizeof si;
	PROCESS_INFORMATION pi{};
	if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
		printf("cannot start %s (error %lu)\n", argv[1], GetLastError());
		return 2;
	}
	WaitForSingleObject(pi.hProcess, INFINITE);
	GetExitCodeProcess(pi.hProcess, &status);
	CloseHandle(pi.hThread);
	CloseHandle(pi.hProcess);
	GetConsoleMode(h, &after);
	printf("before %lu after %lu status %lu\n", before, after, status);
	return 0;
}
