// The system's words for a failed call, for the Windows build's files.
#ifndef COPYBENCH_WINDOWS_LAST_ERROR_H
#define COPYBENCH_WINDOWS_LAST_ERROR_H

#include <string>

// The system's words for the calling thread's last error.
std::string last_error();

#endif
