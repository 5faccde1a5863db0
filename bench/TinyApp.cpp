// The smallest application that uses the crash hand-off, for the benchmark.
//   TinyApp.exe bare      returns 0 at once, without the install call
//   TinyApp.exe install   makes the install call and returns its time in
//                         microseconds as the exit code (0xFFFFFFFE: it failed)
//   TinyApp.exe hold EVENT  installs, waits until the watcher is ready, sets the
//                         named event and waits to be ended from outside
#include <MaroventCrashHandoff.h>

#include <windows.h>

#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 2 || strcmp(argv[1], "bare") == 0) {
        return 0;
    }
    LARGE_INTEGER frequency;
    LARGE_INTEGER started;
    LARGE_INTEGER ended;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&started);
    const bool installed = MaroventInstallCrashHandoff(NULL);
    QueryPerformanceCounter(&ended);
    if (!installed) {
        return static_cast<int>(0xFFFFFFFE);
    }
    if (strcmp(argv[1], "hold") == 0 && argc > 2) {
        MaroventCrashHandoffReady(60000);
        HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
        if (held != NULL) {
            SetEvent(held);
        }
        Sleep(INFINITE);
    }
    return static_cast<int>((ended.QuadPart - started.QuadPart) * 1000000 / frequency.QuadPart);
}
