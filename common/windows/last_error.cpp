/*
 * Fetches the system's message for the last error, or gives its number when none is found.
 */
#include "last_error.h"

#include <windows.h>

std::string last_error()
{
	char text[256];
	DWORD e = GetLastError();
	DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0, text,
				 sizeof text, nullptr);
	// "Access is denied.\r\n" becomes "Access is denied".
	while (n && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.'))
		n--;
	return n ? std::string(text, n) : "error " + std::to_string(e);
}
