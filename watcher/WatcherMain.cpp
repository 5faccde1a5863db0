// MaroventAppWatcher: started by a crashing application, it writes a minidump of
// that application and exits. No window, no console, no arguments read.

#include "CaptureSequence.h"

#include <windows.h>

namespace {

// Machine-wide, so that one watcher runs at a time across terminal-server sessions.
const char MaroventWatcherMutexName[] = "Global\\76465n0-1rjtd9E1-48cf-Bgdr6858-ethefhjhr5w56____";

// Holds the named mutex for the whole life of the process. The mutex is never owned
// or waited on: our open handle is itself the signal that a watcher is running, and
// the system's create-or-open is atomic, so of several watchers started together
// exactly one sees a new mutex.
class SingleInstanceGuard {
public:
    explicit SingleInstanceGuard(const char* mutexName)
        : mutexHandle_(CreateMutexA(NULL, FALSE, mutexName)),
          // Read at once: nothing may run between the create call and this read.
          alreadyRunning_(GetLastError() == ERROR_ALREADY_EXISTS ? 1 : 0)
    {
        // A NULL handle (e.g. access denied to another account's mutex) is not
        // "already running": the watcher then runs as if it were alone.
    }

    ~SingleInstanceGuard()
    {
        if (mutexHandle_ != NULL) {
            CloseHandle(mutexHandle_);
        }
    }

    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    bool IsAlreadyRunning() const { return alreadyRunning_ != 0; }

private:
    HANDLE mutexHandle_;
    BOOL alreadyRunning_;
};

// Constructed before WinMain runs and destroyed by the normal exit after it returns.
SingleInstanceGuard singleInstanceGuard(MaroventWatcherMutexName);

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    // No error boxes for our own faults or for files that are not found, and
    // alignment faults fixed up. Set first, on every path, the refused start included.
    SetErrorMode(SEM_NOGPFAULTERRORBOX | SEM_NOALIGNMENTFAULTEXCEPT | SEM_NOOPENFILEERRORBOX);

    if (singleInstanceGuard.IsAlreadyRunning()) {
        return -1;
    }

    RunCaptureSequence();
    return 0;
}
