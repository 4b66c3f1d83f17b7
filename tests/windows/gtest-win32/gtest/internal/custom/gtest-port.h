// GoogleTest's own hook for porting it, used for the win32 flavour of
// mingw-w64, whose C++ library has no std::mutex or std::condition_variable.
// GoogleTest needs them only for Notification, with which it starts its
// threads; this Notification is a Win32 manual-reset event instead.
#ifndef COPYBENCH_GTEST_WIN32_PORT_H
#define COPYBENCH_GTEST_WIN32_PORT_H

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing {
namespace internal {

class Notification {
public:
	Notification() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
	~Notification() { CloseHandle(event_); }
	Notification(const Notification &) = delete;
	Notification &operator=(const Notification &) = delete;

	void Notify() { SetEvent(event_); }
	void WaitForNotification() { WaitForSingleObject(event_, INFINITE); }

private:
	HANDLE event_;
};

} // namespace internal
} // namespace testing

#endif
