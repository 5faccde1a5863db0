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

// Off until install has made everything a crash needs.
volatile LONG handoffHolder = HandoffOff;
volatile DWORD claimingThreadId = 0;
// The claimed crash's code: whoever ends the process ends it with this one.
volatile DWORD claimedCode = 0;
// Room for the context of crashes that raise no exception, filled by the one thread
// that claimed the crash.
CONTEXT capturedContext;
EXCEPTION_RECORD capturedRecord;

// The exit's code when a crash was claimed on a thread that never got as far as
// storing its code (ended from outside right after its claim): the system's own
// for a process that ended itself over a fatal error. Never 0, which would pass
// the crash off as a clean exit.
const DWORD UnknownCrashExitCode = 0x40000015;  // STATUS_FATAL_APP_EXIT

void EndProcess(DWORD code)
{
    TerminateProcess(GetCurrentProcess(), code);
    // TerminateProcess on ourselves does not return; this is only for the compiler.
    ExitProcess(code);
}

// Waits for the thread that claimed the crash to end the process, and ends it
// with that crash's code when it has not done so within every bound it has, or
// at once when that thread is gone (ended from outside). `ownCode` is used when
// the claimer never stored its code. A kernel call and a wait: nothing here needs
// the heap or a lock.
void WaitForClaimedCrash(DWORD ownCode)
{
    // The claim is a step ahead of the claimer's code, and the code a step ahead
    // of its id.
    for (int i = 0; i < 100 && claimingThreadId == 0; ++i) {
        Sleep(10);
    }
    const DWORD claimer = claimingThreadId;
    HANDLE claimerThread = claimer != 0 ? OpenThread(SYNCHRONIZE, FALSE, claimer) : NULL;
    if (claimerThread != NULL) {
        WaitForSingleObject(claimerThread, SecondCrashTimeoutMs);
        CloseHandle(claimerThread);
    }
    const DWORD code = claimer != 0 ? claimedCode : 0;
    EndProcess(code != 0 ? code : ownCode);
}

void StoreClaim(DWORD code, DWORD self)
{
    claimedCode = code;
    claimingThreadId = self;
}

// Takes the hand-off for a crash of `code` on this thread. True when this thread
// hands the crash off; false when the hand-off is off (before install, or
// uninstall has begun): the crash then goes where it would have gone without us.
// Only the first failing thread hands its crash off. A second crash on that same
// thread (the hand-off itself failed) or on the start thread ends the process at
// once with the first crash's code; any other thread waits for the first one. A
// dump on request being written finishes first (its record is in the section and
// its watcher running), within its bound; one that outlasts it, or whose own
// thread crashed, is taken over.
bool ClaimCrash(DWORD code)
{
    const DWORD self = GetCurrentThreadId();
    const DWORD started = GetTickCount();
    for (;;) {
        const LONG holder = InterlockedCompareExchange(&handoffHolder, HandoffCrash, HandoffFree);
        if (holder == HandoffFree) {
            StoreClaim(code, self);
            return true;
        }
        if (holder == HandoffOff) {
            return false;
        }
        if (holder == HandoffCrash) {
            if (claimingThreadId == self || IsStartThread(self)) {
                EndProcess(claimedCode != 0 ? claimedCode : code);
            }
            WaitForClaimedCrash(code);
        }
        const DWORD elapsed = GetTickCount() - started;
        const bool waitOver = IsRequestingThread(self) || elapsed >= RequestWaitTimeoutMs ||
                              !WaitForRequestToEnd(RequestWaitTimeoutMs - elapsed);
        if (waitOver &&
            InterlockedCompareExchange(&handoffHolder, HandoffCrash, HandoffRequest) == HandoffRequest) {
            StoreClaim(code, self);
            return true;
        }
    }
}

// Publishes the crash, lets a watcher write its dump and ends the process with the
// crash's exception code. Never returns.
void HandOffCrash(const EXCEPTION_RECORD* exceptionRecord, const CONTEXT* context)
{
    // Another instance's hand-off (or the helper's) finishes first; one that holds
    // the section past every bound leaves this crash without its dump.
    if (TakeHandoffLock()) {
        PublishHandoff(exceptionRecord, context, GetCurrentThreadId());
        // The watcher must find us alive while it writes the dump.
        RunWatchers();
        GiveHandoffLockBack();
    }
    EndProcess(claimedCode);
}

// What the first install replaced, kept to be given back at uninstall, and for the
// crashes that come while the hand-off is off.
typedef void (*AbortHandler)(int);
bool hooksTaken = false;
LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = NULL;
AbortHandler previousAbortHandler = SIG_DFL;
std::terminate_handler previousTerminate = NULL;
#ifdef _MSC_VER
_purecall_handler previousPureCall = NULL;
_invalid_parameter_handler previousInvalidParameter = NULL;
#endif

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers)
{
    if (ClaimCrash(pointers->ExceptionRecord->ExceptionCode)) {
        HandOffCrash(pointers->ExceptionRecord, pointers->ContextRecord);
    }
    // Off: a component that chained to us since install still calls us.
    return previousFilter != NULL && previousFilter != OnUnhandledException ? previousFilter(pointers)
                                                                           : EXCEPTION_CONTINUE_SEARCH;
}

#ifdef _WIN64
// The stack that the search for the frame-based handlers (the application's,
// then our filter) needs once a stack has overflowed: x64's dispatcher unwinds
// every frame with a context of its own. A search from a raise to a C++ handler
// a frame above it takes about 6 KB (measured under Wine by painting the stack);
// the way from a thread's outermost frame to our filter takes as much again. This
// is over twice both, and half of the 64 KiB guarantee asked for at install, so a
// thread that has it always goes the usual way. Fixed, not measured at install:
// a measurement raises an exception in the application, which its own
// first-chance handlers would see. (x86's search walks a list, and fits in the
// little that any system leaves.)
const ULONG_PTR HandlerSearchStackBytes = 32 * 1024;

bool IsStackTooShortForHandlers()
{
    const char here = 0;
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(&here, &region, sizeof(region)) == 0) {
        return true;
    }
    const ULONG_PTR position = reinterpret_cast<ULONG_PTR>(&here);
    const ULONG_PTR limit = reinterpret_cast<ULONG_PTR>(region.BaseAddress);
    return position - limit < HandlerSearchStackBytes;
}
#else
bool IsStackTooShortForHandlers()
{
    return false;
}
#endif


// The heap reports corruption by raising this code; where the process asked for
// termination on corruption, the system then ends it without calling the
// unhandled-exception filter. A vectored handler, the first, sees it first.
const DWORD HeapCorruptionCode = 0xC0000374;
LONG WINAPI OnFirstChanceException(EXCEPTION_POINTERS* pointers)
{
    const DWORD code = pointers->ExceptionRecord->ExceptionCode;
    if (code == HeapCorruptionCode && ClaimCrash(code)) {
        HandOffCrash(pointers->ExceptionRecord, pointers->ContextRecord);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// A stack overflow stays the application's as long as any handler of its own can
// run: this handler is the last of the vectored ones, so every vectored handler
// that the application added first (a script engine's recursion guard, a managed
// run time), before or after install, has seen it and passed. It is handed off
// here only when the stack left cannot take the search for the frame-based
// handlers, whose end is our filter: the application's own frame handlers could
// not run either.
LONG WINAPI OnStackOverflowPassedByTheApplication(EXCEPTION_POINTERS* pointers)
{
    const DWORD code = pointers->ExceptionRecord->ExceptionCode;
    if (code == EXCEPTION_STACK_OVERFLOW && IsStackTooShortForHandlers() && ClaimCrash(code)) {
        HandOffCrash(pointers->ExceptionRecord, pointers->ContextRecord);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}
PVOID firstChanceHandler = NULL;
PVOID lastChanceHandler = NULL;

void CaptureContext(CONTEXT* context)
{
    RtlCaptureContext(context);
}
// Called through a pointer so that it stays a frame of its own: Wine's
// RtlCaptureContext reports its caller's caller, which would otherwise be the run
// time's abort() or raise() rather than our code.
void (*volatile captureContext)(CONTEXT*) = CaptureContext;

// For crashes that raise no exception: the context is this thread's, here. Returns
// only when the hand-off is off.
bool HandOffCapturedCrash(DWORD code)
{
    if (!ClaimCrash(code)) {
        return false;
    }
    captureContext(&capturedContext);
    memset(&capturedRecord, 0, sizeof(capturedRecord));
    capturedRecord.ExceptionCode = code;
    capturedRecord.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    capturedRecord.ExceptionAddress = reinterpret_cast<void*>(GetInstructionPointer(capturedContext));
    HandOffCrash(&capturedRecord, &capturedContext);
    return true;
}

void OnAbortSignal(int signalNumber)
{
    // The run time puts SIGABRT back to its default before it calls us, and the
    // default ends the process on the spot: a second abort() on another thread
    // would cut this hand-off short. Armed again first, it waits like any second
    // crash.
    if (handoffHolder != HandoffOff) {
        signal(SIGABRT, OnAbortSignal);
    }
    if (!HandOffCapturedCrash(MAROVENT_EXCEPTION_ABORT) && previousAbortHandler != SIG_DFL &&
        previousAbortHandler != SIG_IGN && previousAbortHandler != OnAbortSignal) {
        previousAbortHandler(signalNumber);
    }
    // Off: abort() goes on to the run time's own end.
}

void OnTerminate()
{
    if (!HandOffCapturedCrash(MAROVENT_EXCEPTION_TERMINATE) && previousTerminate != NULL &&
        previousTerminate != OnTerminate) {
        previousTerminate();
    }
    abort();  // a terminate handler must not return
}

#ifdef _MSC_VER
void __cdecl OnPureVirtualCall()
{
    if (!HandOffCapturedCrash(MAROVENT_EXCEPTION_PURE_VIRTUAL) && previousPureCall != NULL &&
        previousPureCall != OnPureVirtualCall) {
        previousPureCall();
    }
    abort();  // what the run time's own handler does
}

// MSVC's run time: a bad argument to a C run-time call. Its default fast-fails,
// which no handler in the process sees; the system's own code for it is used.
const DWORD InvalidParameterCode = 0xC0000417;  // STATUS_INVALID_CRUNTIME_PARAMETER
void __cdecl OnInvalidParameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                unsigned int line, uintptr_t reserved)
{
    if (!HandOffCapturedCrash(InvalidParameterCode)) {
        if (previousInvalidParameter != NULL && previousInvalidParameter != OnInvalidParameter) {
            previousInvalidParameter(expression, function, file, line, reserved);
        }
        EndProcess(InvalidParameterCode);  // the default's end, without its report
    }
}
#endif

}  // namespace

void HoldExitForHandoff()
{
    // A dump on request being written finishes first: ending its watcher halfway
    // would leave a dump without its exception stream. No request starts after it.
    StopRequests();
    WaitForRequestToEnd(RequestWaitTimeoutMs);
    if (handoffHolder == HandoffCrash && claimingThreadId != GetCurrentThreadId()) {
        WaitForClaimedCrash(UnknownCrashExitCode);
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

LONG GetHandoffHolder()
{
    return handoffHolder;
}

bool IsCrashClaimed()
{
    return handoffHolder == HandoffCrash;
}

bool TakeHandoff(LONG holder)
{
    return InterlockedCompareExchange(&handoffHolder, holder, HandoffFree) == HandoffFree;
}

void GiveHandoffBack(LONG holder)
{
    InterlockedCompareExchange(&handoffHolder, HandoffFree, holder);
}

void TurnHandoffOn()
{
    InterlockedCompareExchange(&handoffHolder, HandoffFree, HandoffOff);
}

bool TurnHandoffOff()
{
    const DWORD started = GetTickCount();
    for (;;) {
        const LONG holder = InterlockedCompareExchange(&handoffHolder, HandoffOff, HandoffFree);
        if (holder == HandoffFree) {
            return true;
        }
        const DWORD elapsed = GetTickCount() - started;
        if (holder != HandoffRequest || elapsed >= RequestWaitTimeoutMs ||
            !WaitForRequestToEnd(RequestWaitTimeoutMs - elapsed)) {
            return false;
        }
    }
}

#ifndef _MSC_VER
// GCC's run time calls this for a pure virtual call (its own version only prints
// and terminates); ours replaces it so the crash carries its own code.
extern "C" void __cxa_pure_virtual()
{
    // Linked in for good, installed or not: without a hand-off, what the run
    // time's own does.
    if (!HandOffCapturedCrash(MAROVENT_EXCEPTION_PURE_VIRTUAL)) {
        std::terminate();
    }
}
#endif

volatile LONG* GetCrashClaim()
{
    return &handoffHolder;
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
    if (lastChanceHandler == NULL) {
        lastChanceHandler = AddVectoredExceptionHandler(0, OnStackOverflowPassedByTheApplication);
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
    if (lastChanceHandler != NULL) {
        RemoveVectoredExceptionHandler(lastChanceHandler);
        lastChanceHandler = NULL;
    }
    // Each is given back only while it is still ours: one that another component
    // set since install is that component's, and stays (it may chain to ours,
    // which then passes the crash on to what was there before install).
    if (hooksTaken) {
        LPTOP_LEVEL_EXCEPTION_FILTER filter = SetUnhandledExceptionFilter(previousFilter);
        if (filter != OnUnhandledException) {
            SetUnhandledExceptionFilter(filter);
        }
        AbortHandler abortHandler = signal(SIGABRT, previousAbortHandler);
        if (abortHandler != OnAbortSignal && abortHandler != SIG_ERR) {
            signal(SIGABRT, abortHandler);
        }
        std::terminate_handler terminateHandler = std::set_terminate(previousTerminate);
        if (terminateHandler != OnTerminate) {
            std::set_terminate(terminateHandler);
        }
#ifdef _MSC_VER
        _purecall_handler pureCall = _set_purecall_handler(previousPureCall);
        if (pureCall != OnPureVirtualCall) {
            _set_purecall_handler(pureCall);
        }
        _invalid_parameter_handler invalidParameter = _set_invalid_parameter_handler(previousInvalidParameter);
        if (invalidParameter != OnInvalidParameter) {
            _set_invalid_parameter_handler(invalidParameter);
        }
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
