// The smallest application that uses the crash hand-off, for the benchmark.
//   TinyApp.exe bare      returns 0 at once, without the install call
//   TinyApp.exe install   makes the install call and returns its time in
//                         microseconds as the exit code (0xFFFFFFFE: it failed)
//   TinyApp.exe hold EVENT  installs, waits until the watcher is ready, sets the
//                         named event and waits to be ended from outside
//   TinyApp.exe annotate N  makes N annotation set calls and returns their mean
//                         time in nanoseconds (TinyApp.exe breadcrumb N and log N:
//                         N breadcrumbs, N lines written to a log file; attach N:
//                         N attachment add and remove pairs); TinyApp.exe copy N only copies the
//                         same keys and values, as the baseline
//   TinyApp.exe request MiB GO DONE OUT  grows by MiB, installs, then each time
//                         the event GO is set makes a requested dump, writes its
//                         result and the calling thread's pause in microseconds to
//                         OUT, and sets DONE; ends when GO stays unset for a minute
#include <MaroventCrashHandoff.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int ServeRequests(char** argv)
{
    const SIZE_T bytes = static_cast<SIZE_T>(strtol(argv[2], NULL, 10)) << 20;
    char* block = static_cast<char*>(VirtualAlloc(NULL, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    for (SIZE_T i = 0; block != NULL && i < bytes; i += 4096) {
        block[i] = static_cast<char>(i >> 12);
    }
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, argv[3]);
    HANDLE done = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[4]);
    // Annotated as an application would be: its dumps carry them.
    if (go == NULL || done == NULL || !MaroventSetCrashAnnotation("release", "1.2.3") ||
        !MaroventSetCrashAnnotation("channel", "stable") || !MaroventSetCrashAnnotation("command", "File > Save As") ||
        !MaroventInstallCrashHandoff(NULL) || !MaroventCrashHandoffReady(60000)) {
        return 1;
    }
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    while (WaitForSingleObject(go, 60000) == WAIT_OBJECT_0) {
        LARGE_INTEGER started;
        LARGE_INTEGER ended;
        QueryPerformanceCounter(&started);
        const BOOL written = MaroventWriteDump();
        QueryPerformanceCounter(&ended);
        FILE* out = fopen(argv[5], "w");
        if (out != NULL) {
            fprintf(out, "%d %lld\n", written, (ended.QuadPart - started.QuadPart) * 1000000 / frequency.QuadPart);
            fclose(out);
        }
        SetEvent(done);
    }
    return 0;
}

// The performance counter now, to time calls from.
LARGE_INTEGER StartStopwatch()
{
    LARGE_INTEGER started;
    QueryPerformanceCounter(&started);
    return started;
}

// The mean time of `calls` calls made since `started`, in nanoseconds.
int GetMeanNs(const LARGE_INTEGER& started, long calls)
{
    LARGE_INTEGER frequency;
    LARGE_INTEGER ended;
    QueryPerformanceCounter(&ended);
    QueryPerformanceFrequency(&frequency);
    return static_cast<int>((ended.QuadPart - started.QuadPart) * 1000000000 / frequency.QuadPart / calls);
}

// The set call's cost: `calls` calls over 16 keys, or (`copyOnly`) the same keys
// and values only copied into a buffer, as the baseline; the mean in nanoseconds.
int TimeAnnotations(long calls, bool copyOnly)
{
    static char copied[16][96];
    char keys[16][16];
    char values[16][80];
    for (int i = 0; i < 16; ++i) {
        snprintf(keys[i], sizeof(keys[i]), "key%d", i);
        snprintf(values[i], sizeof(values[i]), "release 1.2.%d, channel stable, last command File > Save As", i);
    }
    const LARGE_INTEGER started = StartStopwatch();
    for (long i = 0; i < calls; ++i) {
        if (copyOnly) {
            memcpy(copied[i % 16], keys[i % 16], strlen(keys[i % 16]));
            memcpy(copied[i % 16] + 16, values[i % 16], strlen(values[i % 16]));
        } else if (!MaroventSetCrashAnnotation(keys[i % 16], values[i % 16])) {
            return -1;
        }
    }
    return GetMeanNs(started, calls) + (copied[0][0] == 1 ? 1 : 0);
}

// An attachment's add and remove calls together: `calls` pairs over 16 paths of
// a log folder; the mean of a pair in nanoseconds.
int TimeAttachments(long calls)
{
    wchar_t paths[16][64];
    for (int i = 0; i < 16; ++i) {
        wsprintfW(paths[i], L"C:\\Users\\me\\AppData\\Local\\MyApp\\logs\\app-%d.log", i);
    }
    const LARGE_INTEGER started = StartStopwatch();
    for (long i = 0; i < calls; ++i) {
        if (!MaroventAddCrashAttachment(paths[i % 16], 0) || !MaroventRemoveCrashAttachment(paths[i % 16])) {
            return -1;
        }
    }
    return GetMeanNs(started, calls);
}

// The breadcrumb call's cost: `calls` calls of one log line, or (`toLog`) the same
// line written to a log file with WriteFile, as the baseline; the mean in
// nanoseconds.
int TimeBreadcrumbs(long calls, bool toLog)
{
    char line[96];
    snprintf(line, sizeof(line), "opened C:\\Users\\me\\Documents\\report-2026.docx (12 pages)\r\n");
    const DWORD length = static_cast<DWORD>(strlen(line));
    HANDLE log = INVALID_HANDLE_VALUE;
    if (toLog) {
        log = CreateFileA("TinyApp-breadcrumbs.log", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (log == INVALID_HANDLE_VALUE) {
            return -1;
        }
    }
    const LARGE_INTEGER started = StartStopwatch();
    bool done = true;
    for (long i = 0; i < calls && done; ++i) {
        DWORD written = 0;
        done = toLog ? WriteFile(log, line, length, &written, NULL) != FALSE
                     : MaroventAddCrashBreadcrumb("document", line) != FALSE;
    }
    const int mean = GetMeanNs(started, calls);
    if (log != INVALID_HANDLE_VALUE) {
        CloseHandle(log);
        DeleteFileA("TinyApp-breadcrumbs.log");
    }
    return done ? mean : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || strcmp(argv[1], "bare") == 0) {
        return 0;
    }
    if ((strcmp(argv[1], "annotate") == 0 || strcmp(argv[1], "copy") == 0) && argc > 2) {
        return TimeAnnotations(strtol(argv[2], NULL, 10), strcmp(argv[1], "copy") == 0);
    }
    if (strcmp(argv[1], "attach") == 0 && argc > 2) {
        const int mean = TimeAttachments(strtol(argv[2], NULL, 10));
        fprintf(stderr, "%d ns\n", mean);  // the exit code carries it to the benchmark
        return mean;
    }
    if ((strcmp(argv[1], "breadcrumb") == 0 || strcmp(argv[1], "log") == 0) && argc > 2) {
        const int mean = TimeBreadcrumbs(strtol(argv[2], NULL, 10), strcmp(argv[1], "log") == 0);
        fprintf(stderr, "%d ns\n", mean);  // the exit code carries it to the benchmark
        return mean;
    }
    if (strcmp(argv[1], "request") == 0 && argc > 5) {
        return ServeRequests(argv);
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
