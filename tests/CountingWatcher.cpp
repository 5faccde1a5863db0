// A stand-in for the watcher that fails at once: it adds a line to the file named
// by MAROVENT_TEST_WATCHER_LOG (inherited from the test through the application)
// and exits with a code that is neither a finished capture (0) nor a refusal
// beside another watcher (-1). Counting the lines counts the application's starts.
// With MAROVENT_TEST_WATCHER_HANG set it never ends instead.

#include <windows.h>

#include <cstdio>

const UINT FailedWatcherExitCode = 7;

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    char path[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("MAROVENT_TEST_WATCHER_LOG", path, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        FILE* log = fopen(path, "a");
        if (log != NULL) {
            fprintf(log, "started %lu\n", GetCurrentProcessId());
            fclose(log);
        }
    }
    // A watcher that hangs instead, for the hand-off's bound.
    if (GetEnvironmentVariableA("MAROVENT_TEST_WATCHER_HANG", NULL, 0) != 0) {
        Sleep(INFINITE);
    }
    return static_cast<int>(FailedWatcherExitCode);
}
