// Making and starting watchers. Everything that needs the heap or the loader
// happens here at install time, or on the start thread; the crash path only
// resumes a process that already exists, or asks the start thread for one.

#include "HandoffInternal.h"

#include <cstring>
#include <string>

namespace {

// CreateProcessW's limit on a command line, terminator included. The watcher's
// path, quoted, must fit in it; MAX_PATH does not bound a wide path.
const DWORD LongestCommandLine = 32767;

// The watcher's absolute path and its quoted command line, once for each caller
// of CreateProcessW: it may write into the command line it is given, and the
// ready watcher and the start thread may create a watcher at the same time.
wchar_t watcherPath[LongestCommandLine];
wchar_t readyCommandLine[LongestCommandLine];
wchar_t startCommandLine[LongestCommandLine];

// The ready watcher: created suspended at install, resumed at the crash. It runs
// none of its own code before that. The job ends it with our last handle to the
// job, that is when this process ends in any way, so that a watcher that was never
// needed does not outlive the application.
HANDLE watcherJob = NULL;
HANDLE readyWatcherProcess = NULL;
HANDLE readyWatcherThread = NULL;

// The start thread creates a watcher whenever the crash path asks (both events
// reset themselves) and hands its process over in startedWatcher, NULL when the
// creation failed.
HANDLE startRequested = NULL;
HANDLE startFinished = NULL;
HANDLE startedWatcher = NULL;
DWORD startThreadId = 0;

bool CreateWatcherProcess(DWORD creationFlags, wchar_t* commandLine, PROCESS_INFORMATION* watcher)
{
    STARTUPINFOW startup;
    memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    // The watcher never shows a window; without this every application start
    // would show the busy cursor until the watcher's first message loop that
    // never comes.
    startup.dwFlags = STARTF_FORCEOFFFEEDBACK;
    // The program is named apart from the command line, so that nothing in the
    // path is parsed to find it.
    return CreateProcessW(watcherPath, commandLine, NULL, NULL, FALSE, creationFlags, NULL, NULL, &startup,
                          watcher) != FALSE;
}

DWORD WINAPI RunStartThread(void*)
{
    for (;;) {
        // Waits for a crash however long the application runs: this is no wait of
        // the crash path, whose side of the hand-off is bounded.
        if (WaitForSingleObject(startRequested, INFINITE) != WAIT_OBJECT_0) {
            return 0;
        }
        PROCESS_INFORMATION watcher;
        HANDLE process = NULL;
        if (CreateWatcherProcess(0, startCommandLine, &watcher)) {
            CloseHandle(watcher.hThread);
            process = watcher.hProcess;
        }
        startedWatcher = process;
        SetEvent(startFinished);
    }
}

void CloseIfOpen(HANDLE* handle)
{
    if (*handle != NULL) {
        CloseHandle(*handle);
        *handle = NULL;
    }
}

}  // namespace

bool SetWatcherPath(const wchar_t* path)
{
    std::wstring given;
    if (path != NULL) {
        given = path;
    } else {
        std::wstring own(LongestCommandLine, L'\0');
        const DWORD length = GetModuleFileNameW(NULL, &own[0], LongestCommandLine);
        const size_t slash = own.find_last_of(L'\\', length);
        if (length == 0 || length >= LongestCommandLine || slash == std::wstring::npos) {
            return false;
        }
        given = own.substr(0, slash + 1) + L"MaroventAppWatcher.exe";
    }
    // Absolute now: a relative path would be looked up at the crash against
    // whatever the current folder is by then.
    const DWORD roomForQuotes = 2;
    const DWORD length = given.empty() ? 0
                                       : GetFullPathNameW(given.c_str(), LongestCommandLine - roomForQuotes,
                                                          watcherPath, NULL);
    if (length == 0 || length >= LongestCommandLine - roomForQuotes) {
        watcherPath[0] = L'\0';
        return false;
    }
    // Quoted, so that a path with spaces is one argument to the watcher too.
    readyCommandLine[0] = L'"';
    memcpy(readyCommandLine + 1, watcherPath, length * sizeof(wchar_t));
    readyCommandLine[length + 1] = L'"';
    readyCommandLine[length + 2] = L'\0';
    memcpy(startCommandLine, readyCommandLine, (length + 3) * sizeof(wchar_t));
    return true;
}

bool MakeReadyWatcher()
{
    HANDLE job = CreateJobObjectA(NULL, NULL);
    PROCESS_INFORMATION watcher = {NULL, NULL, 0, 0};
    bool jobReady = false;

    if (job != NULL) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
        memset(&limits, 0, sizeof(limits));
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        jobReady = SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits)) != FALSE;
    }
    // Created even where the job cannot be had: whether the watcher can be started
    // at all is what install must know.
    const bool created = CreateWatcherProcess(CREATE_SUSPENDED, readyCommandLine, &watcher);
    // Fails where this process runs in a job that a process cannot leave for
    // another (Windows before 8 has no nested jobs).
    const bool ready = created && jobReady && AssignProcessToJobObject(job, watcher.hProcess);

    if (ready) {
        watcherJob = job;
        readyWatcherProcess = watcher.hProcess;
        readyWatcherThread = watcher.hThread;
    } else {
        if (created) {
            TerminateProcess(watcher.hProcess, 0);  // suspended: it never ran
            CloseHandle(watcher.hThread);
            CloseHandle(watcher.hProcess);
        }
        if (job != NULL) {
            CloseHandle(job);
        }
    }
    return created;
}

bool MakeStartThread()
{
    startRequested = CreateEventA(NULL, FALSE, FALSE, NULL);
    startFinished = CreateEventA(NULL, FALSE, FALSE, NULL);
    HANDLE thread = NULL;
    if (startRequested != NULL && startFinished != NULL) {
        DWORD threadId = 0;
        // Room for CreateProcessW, which the start thread only ever calls.
        thread = CreateThread(NULL, 64 * 1024, RunStartThread, NULL, 0, &threadId);
        startThreadId = threadId;
    }
    if (thread == NULL) {
        CloseIfOpen(&startRequested);
        CloseIfOpen(&startFinished);
        startThreadId = 0;
        return false;
    }
    CloseHandle(thread);
    return true;
}

void ReleaseWatchers()
{
    if (readyWatcherProcess != NULL) {
        TerminateProcess(readyWatcherProcess, 0);
    }
    CloseIfOpen(&readyWatcherThread);
    CloseIfOpen(&readyWatcherProcess);
    CloseIfOpen(&watcherJob);
}

HANDLE ResumeReadyWatcher()
{
    if (readyWatcherProcess == NULL) {
        return NULL;
    }
    // Ended from outside before the crash (Task Manager, a clean-up script): a
    // thread of a process that has ended resumes without an error, and Wine even
    // reports the count of 1 it had, so the process itself is asked first.
    if (WaitForSingleObject(readyWatcherProcess, 0) != WAIT_TIMEOUT) {
        return NULL;
    }
    // Only our own suspension may be lifted: any other count means that it ran
    // already or that somebody else holds it suspended.
    if (ResumeThread(readyWatcherThread) != 1) {
        return NULL;
    }
    return readyWatcherProcess;
}

HANDLE StartWatcherNow(DWORD timeoutMs)
{
    if (startThreadId == 0 || GetCurrentThreadId() == startThreadId) {
        return NULL;
    }
    // The previous start's watcher has ended by now; only its handle is left.
    CloseIfOpen(&startedWatcher);
    SetEvent(startRequested);
    if (WaitForSingleObject(startFinished, timeoutMs) != WAIT_OBJECT_0) {
        return NULL;
    }
    return startedWatcher;
}

bool IsStartThread(DWORD threadId)
{
    return threadId != 0 && threadId == startThreadId;
}
