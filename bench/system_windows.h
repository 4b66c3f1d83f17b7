// What the Windows build's files share of the system beside the sweep's
// headers.
#ifndef COPYBENCH_SYSTEM_WINDOWS_H
#define COPYBENCH_SYSTEM_WINDOWS_H

#include <string>

// The system's words for the calling thread's last error.
std::string last_error();

// Standard output open before anything else is; false when it was closed,
// since the table is then lost.
bool standard_descriptors_open();

#endif
