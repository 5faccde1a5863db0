// How the error-reporting helper runs its watcher: in a file of its own, so that
// a test can hold it to a bound of seconds rather than the hand-off's minutes.
#pragma once

#include "../client/HandoffInternal.h"

#include <windows.h>

#include <cstring>

namespace marovent {

// Runs watchers until one has ended (exit 0) within `boundMs`; a watcher refused
// beside another one is followed by another start. One still running when the
// bound has run out is ended: it would dump an application that we hand back to
// the system.
inline bool RunHelperWatcher(const wchar_t* path, wchar_t* commandLine, DWORD boundMs)
{
    const DWORD started = GetTickCount();
    while (GetTickCount() - started < boundMs) {
        STARTUPINFOW startup;
        memset(&startup, 0, sizeof(startup));
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_FORCEOFFFEEDBACK;
        PROCESS_INFORMATION watcher;
        if (!CreateProcessW(path, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &watcher)) {
            return false;
        }
        CloseHandle(watcher.hThread);
        DWORD exitCode = 1;
        const DWORD elapsed = GetTickCount() - started;
        const bool ended = elapsed < boundMs &&
                           WaitForSingleObject(watcher.hProcess, boundMs - elapsed) == WAIT_OBJECT_0 &&
                           GetExitCodeProcess(watcher.hProcess, &exitCode);
        if (!ended) {
            // Ended, and waited for, before the hand-off lock goes back: left
            // running, it could read another instance's record.
            TerminateProcess(watcher.hProcess, marovent::WatcherGivenUpExitCode);
            WaitForSingleObject(watcher.hProcess, marovent::WatcherEndTimeoutMs);
        }
        CloseHandle(watcher.hProcess);
        if (!ended || exitCode != marovent::WatcherRefusedExitCode) {
            return ended && exitCode == 0;
        }
        Sleep(marovent::RefusedWatcherPauseMs);
    }
    return false;
}

}  // namespace marovent
