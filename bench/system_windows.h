// What the Windows build's files share of the system beside the sweep's
// headers.
#ifndef COPYBENCH_SYSTEM_WINDOWS_H
#define COPYBENCH_SYSTEM_WINDOWS_H

#include <string>

// The system's words for the calling thread's last error.
std::string last_error();

#endif
