// Forced into every GoogleTest translation unit when the toolchain uses the win32
// thread model. GoogleTest's own Notification is built on std::mutex and
// std::condition_variable, which this GCC provides only with the posix thread
// model; everything else in GoogleTest uses Windows' own primitives. This is the
// same class on a Windows event, declared where GoogleTest expects an imported one.
#pragma once

#include <windows.h>

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing {
namespace internal {

class Notification {
public:
    Notification() : event_(CreateEventA(NULL, TRUE, FALSE, NULL)) {}
    ~Notification() { CloseHandle(event_); }
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;

    void Notify() { SetEvent(event_); }
    void WaitForNotification() { WaitForSingleObject(event_, INFINITE); }

private:
    HANDLE event_;
};

}  // namespace internal
}  // namespace testing
