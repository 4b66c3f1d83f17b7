// The other C runtimes' memcpy on Windows, as ways of their own: the sweep
// is linked with msvcrt (bench/windows/sweep.cmake says why), and a Windows
// program may as well be linked with the Universal C Runtime or with
// Microsoft's compiler runtime, whose memcpy is vcruntime140.dll's.  Each is
// loaded from the system when the sweep starts, where it is there.
#ifndef COPYBENCH_WINDOWS_RUNTIME_WAYS_H
#define COPYBENCH_WINDOWS_RUNTIME_WAYS_H

#include <string>

#include "ways.h"

void *ucrtbase_memcpy(void *dest, void *src, long long count);
void *vcruntime140_memcpy(void *dest, void *src, long long count);

// clang-format off
inline constexpr way runtime_ways[] = {
	{"ucrtbase_memcpy", "the Universal C Runtime's memcpy (ucrtbase.dll)", "UCRT memcpy", "#aec7e8", "C runtime",
	 "", false, 0, ucrtbase_memcpy},
	{"vcruntime140_memcpy", "the Visual C++ runtime's memcpy (vcruntime140.dll)", "vcruntime140 memcpy",
	 "#ffbb78", "C runtime", "", false, 0, vcruntime140_memcpy},
};
// clang-format on

// The DLL a way of runtime_ways comes from.
const char *dll_of(const way &w);

// Where the DLL of a way of runtime_ways was loaded from, or "" when it is
// not on this system (its way cannot run here).
std::string loaded_from(const way &w);

#endif
