#include "windows/runtime_ways.h"

#include <cstring>

#include <windows.h>

namespace {

using memcpy_fn = void *(*)(void *, const void *, size_t);

struct runtime {
	HMODULE dll;
	memcpy_fn memcpy;
};

runtime load(const char *name)
{
	// From the system's own directory only, never a file of that name
	// beside the program or in the current one.
	HMODULE dll = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
	FARPROC f = dll ? GetProcAddress(dll, "memcpy") : nullptr;
	return {f ? dll : nullptr, reinterpret_cast<memcpy_fn>(reinterpret_cast<void (*)()>(f))};
}

// Loaded once, before main, and never changed: each way's copy is then one
// indirect call into the DLL.
const runtime ucrtbase = load("ucrtbase.dll");
const runtime vcruntime140 = load("vcruntime140.dll");

const runtime &runtime_of(const way &w) { return w.copy == ucrtbase_memcpy ? ucrtbase : vcruntime140; }

} // namespace

void *ucrtbase_memcpy(void *dest, void *src, long long count)
{
	return static_cast<char *>(ucrtbase.memcpy(dest, src, (size_t)count)) + count;
}

void *vcruntime140_memcpy(void *dest, void *src, long long count)
{
	return static_cast<char *>(vcruntime140.memcpy(dest, src, (size_t)count)) + count;
}

const char *dll_of(const way &w) { return w.copy == ucrtbase_memcpy ? "ucrtbase.dll" : "vcruntime140.dll"; }

std::string loaded_from(const way &w)
{
	const runtime &r = runtime_of(w);
	if (!r.dll)
		return "";
	char path[MAX_PATH];
	DWORD n = GetModuleFileNameA(r.dll, path, sizeof path);
	return n && n < sizeof path ? std::string(path, n) : dll_of(w);
}
