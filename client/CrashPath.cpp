// The road of one crash: claim it, publish its record, let a watcher dump the
// process, end the process with the crash's code.
//
// After a crash the heap may be corrupt or locked by the crashing thread, the
// loader lock may be held and the stack may be exhausted. So this path allocates
// nothing, takes no lock and, while the ready watcher is alive, needs no other
// thread: it copies the record into the section made at install, resumes the
// watcher and waits for it, a bounded time. Only when that watcher has gone does
// it ask the start thread for a new one, which needs the heap.

#include "CrashPath.h"

#include "HandoffInternal.h"
#include "MaroventCrashHandoff.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace marovent {

namespace {

volatile LONG crashClaimed = 0;
volatile DWORD claimingThreadId = 0;
// The claimed crash's code: whoever ends the process ends it with this one.
volatile DWORD claimedCode = 0;
// Room for the context of crashes that raise no exception, filled by the one thread
// that claimed the crash.
CONTEXT capturedContext;
EXCEPTION_RECORD capturedRecord;

void EndProcess(DWORD code)
{
    TerminateProcess(GetCurrentProcess(), code);
    // TerminateProcess on ourselves does not return; this is only for the compiler.
    ExitProcess(code);
}

// Waits for the thread that claimed the crash to end the process, and ends it
// with that crash's code when it has not done so within every bound it has, or
// at once when that thread is gone (ended from outside). A kernel call and a
// wait: nothing here needs the heap or a lock.
void WaitForClaimedCrash()
{
    // The claim is one store ahead of the claiming thread's id.
    for (int i = 0; i < 100 && claimingThreadId == 0; ++i) {
        Sleep(10);
    }
    HANDLE claimer = OpenThread(SYNCHRONIZE, FALSE, claimingThreadId);
    if (claimer != NULL) {
        WaitForSingleObject(claimer, SecondCrashTimeoutMs);
        CloseHandle(claimer);
    }
    EndProcess(claimedCode);
}

// Only the first failing thread hands its crash off. A second crash on that same
// thread (the hand-off itself failed) or on the start thread ends the process at
// once with the first crash's code; any other thread waits for the first one.
void ClaimCrash(DWORD code)
{
    const DWORD self = GetCurrentThreadId();
    if (InterlockedCompareExchange(&crashClaimed, 1, 0) == 0) {
        claimedCode = code;
        claimingThreadId = self;
        return;
    }
    if (claimingThreadId == self || IsStartThread(self)) {
        EndProcess(claimedCode);
    }
    WaitForClaimedCrash();
}

// Publishes the crash, lets a watcher write its dump and ends the process with the
// crash's exception code. Never returns.
void HandOffCrash(const EXCEPTION_RECORD* exceptionRecord, const CONTEXT* context)
{
    // A requested or hang dump being written on another thread finishes first: its
    // record is in the section, its watcher running.
    WaitForRequestToEnd();
    PublishHandoff(exceptionRecord, context, GetCurrentThreadId());
    // The watcher must find us alive while it writes the dump.
    RunWatchers();
    EndProcess(claimedCode);
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers)
{
    ClaimCrash(pointers->ExceptionRecord->ExceptionCode);
    HandOffCrash(pointers->ExceptionRecord, pointers->ContextRecord);
    return EXCEPTION_CONTINUE_SEARCH;
}

// The heap reports corruption by raising this code; where the process asked for
// termination on corruption, the system then ends it without calling the
// unhandled-exception filter. A vectored handler sees it first. Every other
// exception goes on to the handlers that the application's own code has.
const DWORD HeapCorruptionCode = 0xC0000374;
LONG WINAPI OnFirstChanceException(EXCEPTION_POINTERS* pointers)
{
    if (pointers->ExceptionRecord->ExceptionCode == HeapCorruptionCode) {
        return OnUnhandledException(pointers);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}
PVOID firstChanceHandler = NULL;

// What the first install replaced, kept to be given back at uninstall.
typedef void (*AbortHandler)(int);
bool hooksTaken = false;
LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = NULL;
AbortHandler previousAbortHandler = SIG_DFL;
std::terminate_handler previousTerminate = NULL;
#ifdef _MSC_VER
_purecall_handler previousPureCall = NULL;
_invalid_parameter_handler previousInvalidParameter = NULL;
#endif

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
    // The run time puts SIGABRT back to its default before it calls us, and the
    // default ends the process on the spot: a second abort() on another thread
    // would cut this hand-off short. Armed again first, it waits like any second
    // crash.
    signal(SIGABRT, OnAbortSignal);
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

// MSVC's run time: a bad argument to a C run-time call. Its default fast-fails,
// which no handler in the process sees; the system's own code for it is used.
const DWORD InvalidParameterCode = 0xC0000417;  // STATUS_INVALID_CRUNTIME_PARAMETER
void __cdecl OnInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t)
{
    HandOffCapturedCrash(InvalidParameterCode);
}
#endif

}  // namespace

void HoldExitForHandoff()
{
    // A dump on request being written finishes first: ending its watcher halfway
    // would leave a dump without its exception stream. No request starts after it.
    StopRequests();
    WaitForRequestsToStop();
    if (crashClaimed != 0 && claimingThreadId != GetCurrentThreadId()) {
        WaitForClaimedCrash();
    }
    WaitWhileWatcherOutsideJob();
}

void PublishHandoff(const EXCEPTION_RECORD* exceptionRecord, const CONTEXT* context, DWORD threadId)
{
    memcpy(&handoffView->ExceptionRecord, exceptionRecord, sizeof(EXCEPTION_RECORD));
    memcpy(&handoffView->Context, context, sizeof(CONTEXT));
    handoffView->ThreadId = threadId;
    handoffView->ProcessId = GetCurrentProcessId();
}

bool IsCrashClaimed()
{
    return crashClaimed != 0;
}

#ifndef _MSC_VER
// GCC's run time calls this for a pure virtual call (its own version only prints
// and terminates); ours replaces it so the crash carries its own code.
extern "C" void __cxa_pure_virtual()
{
    // Linked in for good, installed or not: without a hand-off, what the run
    // time's own does.
    if (handoffView == NULL) {
        std::terminate();
    }
    HandOffCapturedCrash(MAROVENT_EXCEPTION_PURE_VIRTUAL);
}
#endif

volatile LONG* GetCrashClaim()
{
    return &crashClaimed;
}

void InstallCrashHandlers()
{
    // Called again after another component took the filter or a hook, it takes
    // them back; the filter kept is the one the first install replaced.
    LPTOP_LEVEL_EXCEPTION_FILTER filter = SetUnhandledExceptionFilter(OnUnhandledException);
    AbortHandler abortHandler = signal(SIGABRT, OnAbortSignal);
    std::terminate_handler terminateHandler = std::set_terminate(OnTerminate);
#ifdef _MSC_VER
    _purecall_handler pureCall = _set_purecall_handler(OnPureVirtualCall);
    _invalid_parameter_handler invalidParameter = _set_invalid_parameter_handler(OnInvalidParameter);
    _set_abort_behavior(0, _WRITE_ABORT_MSG | _CALL_REPORTFAULT);
#endif
    if (!hooksTaken) {
        hooksTaken = true;
        previousFilter = filter;
        previousAbortHandler = abortHandler != SIG_ERR ? abortHandler : SIG_DFL;
        previousTerminate = terminateHandler;
#ifdef _MSC_VER
        previousPureCall = pureCall;
        previousInvalidParameter = invalidParameter;
#endif
    }
    if (firstChanceHandler == NULL) {
        firstChanceHandler = AddVectoredExceptionHandler(1, OnFirstChanceException);
    }
    ArmExitHold();
}

void UninstallCrashHandlers()
{
    DisarmExitHold();
    if (firstChanceHandler != NULL) {
        RemoveVectoredExceptionHandler(firstChanceHandler);
        firstChanceHandler = NULL;
    }
    if (hooksTaken) {
        SetUnhandledExceptionFilter(previousFilter);
        signal(SIGABRT, previousAbortHandler);
        std::set_terminate(previousTerminate);
#ifdef _MSC_VER
        _set_purecall_handler(previousPureCall);
        _set_invalid_parameter_handler(previousInvalidParameter);
#endif
        hooksTaken = false;
    }
}

void TakeThreadCrashHooks()
{
    // MSVC's run time keeps the terminate handler per thread: each thread takes it
    // (HandoffInstall.cpp's thread callback); GCC's is process-wide.
    std::set_terminate(OnTerminate);
}

}  // namespace marovent
