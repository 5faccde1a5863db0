#include "MaroventCrashHandoff.h"

#include "../handoff/CrashHandoff.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>

// The crash path may run on an exhausted stack or with a corrupt heap: everything it
// needs is made here at start-up, it allocates nothing, takes no lock another thread
// could hold, and leaves starting the watcher to a thread of its own with a healthy
// stack.

namespace {

HANDLE handoffMapping = NULL;
CRASH_HANDOFF_RECORD* handoffView = NULL;
HANDLE crashEvent = NULL;    // set by the crashing thread once the record is published
HANDLE handedOffEvent = NULL;  // set by the hand-off thread once the watcher has exited
char watcherCommandLine[MAX_PATH + 3];
volatile LONG crashClaimed = 0;
// Room for the context of crashes that raise no exception, filled by the one thread
// that claimed the crash.
CONTEXT capturedContext;
EXCEPTION_RECORD capturedRecord;

DWORD WINAPI RunHandoffThread(void*)
{
    WaitForSingleObject(crashEvent, INFINITE);
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION watcher;
    // The watcher must find us alive: we wait for it whatever it takes. If it cannot
    // be started, the crash simply ends the process without a dump.
    if (CreateProcessA(NULL, watcherCommandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &watcher)) {
        WaitForSingleObject(watcher.hProcess, INFINITE);
        CloseHandle(watcher.hThread);
        CloseHandle(watcher.hProcess);
    }
    SetEvent(handedOffEvent);
    return 0;
}

// Only the first failing thread hands its crash off; any other waits here until
// the first one ends the process.
void ClaimCrashOrWaitForever()
{
    if (InterlockedCompareExchange(&crashClaimed, 1, 0) != 0) {
        Sleep(INFINITE);
    }
}

// Publishes the crash, waits until the watcher is done and ends the process with
// the crash's exception code. Never returns.
void HandOffCrash(const EXCEPTION_RECORD* exceptionRecord, const CONTEXT* context)
{
    memcpy(&handoffView->ExceptionRecord, exceptionRecord, sizeof(EXCEPTION_RECORD));
    memcpy(&handoffView->Context, context, sizeof(CONTEXT));
    handoffView->ThreadId = GetCurrentThreadId();
    handoffView->ProcessId = GetCurrentProcessId();
    SetEvent(crashEvent);
    WaitForSingleObject(handedOffEvent, INFINITE);
    TerminateProcess(GetCurrentProcess(), exceptionRecord->ExceptionCode);
    Sleep(INFINITE);
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers)
{
    ClaimCrashOrWaitForever();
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
    ClaimCrashOrWaitForever();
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

    // Default security: the watcher runs under the same account and may map it.
    handoffMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                        static_cast<DWORD>(MaroventHandoffViewSize),
                                        MAROVENT_HANDOFF_MAPPING_NAME);
    if (handoffMapping != NULL && GetLastError() == ERROR_ALREADY_EXISTS) {
        // Another process of this session owns the hand-off; writing into its record
        // would mix two crashes.
        CloseHandle(handoffMapping);
        handoffMapping = NULL;
    }
    if (handoffMapping == NULL) {
        return false;
    }
    handoffView = static_cast<CRASH_HANDOFF_RECORD*>(
        MapViewOfFile(handoffMapping, FILE_MAP_WRITE, 0, 0, MaroventHandoffViewSize));
    crashEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    handedOffEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE thread = NULL;
    if (handoffView != NULL && crashEvent != NULL && handedOffEvent != NULL) {
        thread = CreateThread(NULL, 64 * 1024, RunHandoffThread, NULL, 0, NULL);
    }
    if (thread == NULL) {
        if (handoffView != NULL) {
            UnmapViewOfFile(handoffView);
            handoffView = NULL;
        }
        CloseHandle(handoffMapping);
        handoffMapping = NULL;
        return false;
    }
    CloseHandle(thread);

    // Leave room for the handler when the stack itself has overflowed.
    ULONG guarantee = 16 * 1024;
    SetThreadStackGuarantee(&guarantee);
    SetUnhandledExceptionFilter(OnUnhandledException);
    signal(SIGABRT, OnAbortSignal);
    std::set_terminate(OnTerminate);
#ifdef _MSC_VER
    _set_purecall_handler(OnPureVirtualCall);
    _set_abort_behavior(0, _WRITE_ABORT_MSG | _CALL_REPORTFAULT);
#endif
    return true;
}
