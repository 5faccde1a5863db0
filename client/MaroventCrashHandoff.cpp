#include "MaroventCrashHandoff.h"

#include "../handoff/CrashHandoff.h"
#include "../platform/SystemFunction.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>

// After a crash the heap may be corrupt or locked by the crashing thread, the
// loader lock may be held and the stack may be exhausted. So everything is made
// at install time, while the application is healthy: the hand-off section, and
// the watcher process itself, created suspended. The crash path then only copies
// the record into the section, resumes the watcher and waits for it, a bounded
// time, before the process ends with the crash's code. It allocates nothing,
// takes no lock and needs no other thread.

namespace {

// Every wait of the crash path, in one place.
//
// Only the fallback, which starts the watcher at crash time from a thread of its
// own, waits for a start: process creation takes well under a second on Windows
// and a few seconds under emulation, but it needs the process heap, and a crash
// inside the allocator holds that heap's lock for good. Past this bound the
// watcher is given up for lost.
const DWORD WatcherStartTimeoutMs = 15 * 1000;
// The dump itself: a full-memory dump of a large 32-bit process (up to 4 GiB) to
// a slow disk takes minutes. The application ends with its crash code after this
// bound whether the watcher has finished or not.
const DWORD WatcherFinishTimeoutMs = 10 * 60 * 1000;
// A thread that crashes while another one hands off its crash waits for that one
// to end the process, and ends it itself when that has not happened by then.
const DWORD SecondCrashTimeoutMs = WatcherStartTimeoutMs + WatcherFinishTimeoutMs + 30 * 1000;

// Enough room for the crash handler when the stack itself has overflowed.
const ULONG CrashStackGuaranteeBytes = 16 * 1024;

HANDLE handoffMapping = NULL;
CRASH_HANDOFF_RECORD* handoffView = NULL;
char watcherCommandLine[MAX_PATH + 3];

// The ready watcher: created suspended at install, resumed at the crash. It runs
// none of its own code before that. The job ends it with our last handle to the
// job, that is when this process ends in any way, so that a watcher that was never
// needed does not outlive the application.
HANDLE watcherJob = NULL;
HANDLE readyWatcherProcess = NULL;
HANDLE readyWatcherThread = NULL;

// The fallback, where no ready watcher could be made: a thread of its own starts
// the watcher at the crash and reports the process (or NULL) through startedEvent.
HANDLE crashEvent = NULL;
HANDLE startedEvent = NULL;
HANDLE startedWatcher = NULL;
DWORD handoffThreadId = 0;

volatile LONG crashClaimed = 0;
volatile DWORD claimingThreadId = 0;
// Room for the context of crashes that raise no exception, filled by the one thread
// that claimed the crash.
CONTEXT capturedContext;
EXCEPTION_RECORD capturedRecord;

typedef BOOL(WINAPI* SetThreadStackGuaranteeFunction)(PULONG);

void EndProcess(DWORD code)
{
    TerminateProcess(GetCurrentProcess(), code);
    // TerminateProcess on ourselves does not return; this is only for the compiler.
    ExitProcess(code);
}

DWORD WINAPI RunHandoffThread(void*)
{
    // Waits for a crash, however long the application runs: this is no wait of the
    // crash path, whose side of the hand-off is bounded.
    WaitForSingleObject(crashEvent, INFINITE);
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION watcher;
    if (CreateProcessA(NULL, watcherCommandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &watcher)) {
        CloseHandle(watcher.hThread);
        startedWatcher = watcher.hProcess;
    }
    SetEvent(startedEvent);
    return 0;
}

// Lets the watcher run and returns its process, or NULL when there is none.
HANDLE StartWatcher()
{
    if (readyWatcherProcess != NULL) {
        return ResumeThread(readyWatcherThread) != static_cast<DWORD>(-1) ? readyWatcherProcess : NULL;
    }
    if (GetCurrentThreadId() == handoffThreadId) {
        return NULL;  // the thread that would start the watcher is the one that crashed
    }
    SetEvent(crashEvent);
    if (WaitForSingleObject(startedEvent, WatcherStartTimeoutMs) != WAIT_OBJECT_0) {
        return NULL;
    }
    return startedWatcher;
}

// Only the first failing thread hands its crash off. A second crash on that same
// thread (the hand-off itself failed) ends the process at once; any other thread
// waits here for the first one to end the process, a bounded time.
void ClaimCrash(DWORD code)
{
    const DWORD self = GetCurrentThreadId();
    if (InterlockedCompareExchange(&crashClaimed, 1, 0) == 0) {
        claimingThreadId = self;
        return;
    }
    if (claimingThreadId == self || handoffThreadId == self) {
        EndProcess(code);
    }
    Sleep(SecondCrashTimeoutMs);
    EndProcess(code);
}

// Publishes the crash, lets the watcher write its dump and ends the process with
// the crash's exception code. Never returns.
void HandOffCrash(const EXCEPTION_RECORD* exceptionRecord, const CONTEXT* context)
{
    memcpy(&handoffView->ExceptionRecord, exceptionRecord, sizeof(EXCEPTION_RECORD));
    memcpy(&handoffView->Context, context, sizeof(CONTEXT));
    handoffView->ThreadId = GetCurrentThreadId();
    handoffView->ProcessId = GetCurrentProcessId();
    // The watcher must find us alive while it writes the dump.
    HANDLE watcher = StartWatcher();
    if (watcher != NULL) {
        WaitForSingleObject(watcher, WatcherFinishTimeoutMs);
    }
    EndProcess(exceptionRecord->ExceptionCode);
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers)
{
    ClaimCrash(pointers->ExceptionRecord->ExceptionCode);
    HandOffCrash(pointers->ExceptionRecord, pointers->ContextRecord);
    return EXCEPTION_CONTINUE_SEARCH;
}

void CaptureContext(CONTEXT* context)
{
    RtlCaptureContext(context);
}
// Called through a pointer so that it stays a frame of its own: Wine's
// RtlCaptureContext reports its caller's caller, which would otherwise be the run
// time's abort() or raise() rather than our code.
void (*volatile captureContext)(CONTEXT*) = CaptureContext;

// For crashes that raise no exception: the context is this thread's, here.
void HandOffCapturedCrash(DWORD code)
{
    ClaimCrash(code);
    captureContext(&capturedContext);
    memset(&capturedRecord, 0, sizeof(capturedRecord));
    capturedRecord.ExceptionCode = code;
    capturedRecord.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    capturedRecord.ExceptionAddress = reinterpret_cast<void*>(static_cast<ULONG_PTR>(capturedContext.Eip));
    HandOffCrash(&capturedRecord, &capturedContext);
}

void OnAbortSignal(int)
{
    HandOffCapturedCrash(MAROVENT_EXCEPTION_ABORT);
}

void OnTerminate()
{
    HandOffCapturedCrash(MAROVENT_EXCEPTION_TERMINATE);
}

#ifdef _MSC_VER
void __cdecl OnPureVirtualCall()
{
    HandOffCapturedCrash(MAROVENT_EXCEPTION_PURE_VIRTUAL);
}
#endif

// The quoted watcher path as a command line: `watcherPath`, or the watcher next to
// our own executable when it is NULL. False when the path does not fit.
bool BuildWatcherCommandLine(const char* watcherPath)
{
    char path[MAX_PATH];
    if (watcherPath == NULL) {
        const DWORD length = GetModuleFileNameA(NULL, path, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) {
            return false;
        }
        char* slash = strrchr(path, '\\');
        const char name[] = "MaroventAppWatcher.exe";
        if (slash == NULL || (slash + 1 - path) + sizeof(name) > MAX_PATH) {
            return false;
        }
        memcpy(slash + 1, name, sizeof(name));
        watcherPath = path;
    }
    const size_t pathLength = strlen(watcherPath);
    if (pathLength >= MAX_PATH) {
        return false;
    }
    // Quoted, so that a path with spaces names one program.
    watcherCommandLine[0] = '"';
    memcpy(watcherCommandLine + 1, watcherPath, pathLength);
    watcherCommandLine[pathLength + 1] = '"';
    watcherCommandLine[pathLength + 2] = '\0';
    return true;
}

// Creates the watcher suspended, in a job that ends it when this process ends.
// False, with nothing left behind, where that cannot be done: the watcher cannot be
// started, or this process already runs in a job that a process cannot leave for
// another (Windows before 8 has no nested jobs).
bool MakeWatcherReady()
{
    HANDLE job = CreateJobObjectA(NULL, NULL);
    PROCESS_INFORMATION watcher = {NULL, NULL, 0, 0};
    bool ready = false;

    if (job != NULL) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
        memset(&limits, 0, sizeof(limits));
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        STARTUPINFOA startup;
        memset(&startup, 0, sizeof(startup));
        startup.cb = sizeof(startup);
        ready = SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits)) &&
                CreateProcessA(NULL, watcherCommandLine, NULL, NULL, FALSE, CREATE_SUSPENDED, NULL, NULL, &startup,
                               &watcher) &&
                AssignProcessToJobObject(job, watcher.hProcess);
    }

    if (ready) {
        watcherJob = job;
        readyWatcherProcess = watcher.hProcess;
        readyWatcherThread = watcher.hThread;
    } else {
        if (watcher.hProcess != NULL) {
            TerminateProcess(watcher.hProcess, 0);  // suspended: it never ran
            CloseHandle(watcher.hThread);
            CloseHandle(watcher.hProcess);
        }
        if (job != NULL) {
            CloseHandle(job);
        }
    }
    return ready;
}

// The fallback: the thread that starts the watcher at the crash, and its events.
bool MakeHandoffThread()
{
    crashEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    startedEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE thread = NULL;
    if (crashEvent != NULL && startedEvent != NULL) {
        DWORD threadId = 0;
        thread = CreateThread(NULL, 64 * 1024, RunHandoffThread, NULL, 0, &threadId);
        handoffThreadId = threadId;
    }
    if (thread == NULL) {
        if (crashEvent != NULL) {
            CloseHandle(crashEvent);
        }
        if (startedEvent != NULL) {
            CloseHandle(startedEvent);
        }
        crashEvent = NULL;
        startedEvent = NULL;
        return false;
    }
    CloseHandle(thread);
    return true;
}

void ReleaseHandoffSection()
{
    if (handoffView != NULL) {
        UnmapViewOfFile(handoffView);
    }
    if (handoffMapping != NULL) {
        CloseHandle(handoffMapping);
    }
    handoffView = NULL;
    handoffMapping = NULL;
}

}  // namespace

#ifndef _MSC_VER
// GCC's run time calls this for a pure virtual call (its own version only prints
// and terminates); ours replaces it so the crash carries its own code.
extern "C" void __cxa_pure_virtual()
{
    HandOffCapturedCrash(MAROVENT_EXCEPTION_PURE_VIRTUAL);
}
#endif

bool MaroventInstallCrashHandoff(const char* watcherPath)
{
    if (handoffView != NULL) {
        return true;
    }
    if (!BuildWatcherCommandLine(watcherPath)) {
        return false;
    }

    // Default security: the watcher runs under the same account and may map it.
    handoffMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                        static_cast<DWORD>(MaroventHandoffViewSize), MAROVENT_HANDOFF_MAPPING_NAME);
    if (handoffMapping != NULL && GetLastError() == ERROR_ALREADY_EXISTS) {
        // Another process of this session owns the hand-off; writing into its record
        // would mix two crashes.
        CloseHandle(handoffMapping);
        handoffMapping = NULL;
    }
    if (handoffMapping != NULL) {
        handoffView = static_cast<CRASH_HANDOFF_RECORD*>(
            MapViewOfFile(handoffMapping, FILE_MAP_WRITE, 0, 0, MaroventHandoffViewSize));
    }
    if (handoffView == NULL || (!MakeWatcherReady() && !MakeHandoffThread())) {
        ReleaseHandoffSection();
        return false;
    }

    // Vista and later (and 64-bit XP) only: looked up, so that 32-bit XP still loads us.
    SetThreadStackGuaranteeFunction setStackGuarantee =
        FindSystemFunction<SetThreadStackGuaranteeFunction>("kernel32.dll", "SetThreadStackGuarantee");
    if (setStackGuarantee != NULL) {
        ULONG guarantee = CrashStackGuaranteeBytes;
        setStackGuarantee(&guarantee);
    }
    SetUnhandledExceptionFilter(OnUnhandledException);
    signal(SIGABRT, OnAbortSignal);
    std::set_terminate(OnTerminate);
#ifdef _MSC_VER
    _set_purecall_handler(OnPureVirtualCall);
    _set_abort_behavior(0, _WRITE_ABORT_MSG | _CALL_REPORTFAULT);
#endif
    return true;
}
