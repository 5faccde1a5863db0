// Dumps of a live process: on request, and of a thread that hangs. They go through
// the same section and watchers as a crash, one at a time, and never mix with a
// crash: a crash waits for a dump being written, and a request after a crash has
// been claimed ends at once. Unlike the crash path, this path may use the heap
// and the loader: the process is healthy.

#include "MaroventCrashHandoff.h"

#include "HandoffInternal.h"
#include "Logger.h"

#include <tlhelp32.h>
#ifdef _MSC_VER
#include <intrin.h>
#endif

#include <cstring>

namespace marovent {

namespace {

// One request at a time: the gate is held from taking the hand-off to giving it
// back; requestIdle is set while no request holds the hand-off, for a crash and
// for uninstall to wait on. Both are made at the first install and never closed:
// a thread may wait on them at any moment, uninstall or not.
HANDLE requestGate = NULL;
HANDLE requestIdle = NULL;
volatile LONG requestingThreadId = 0;
// Set by the process's exit: no request starts any more.
volatile LONG requestsStopped = 0;

void LeaveRequest()
{
    GiveHandoffLockBack();
    InterlockedExchange(&requestingThreadId, 0);
    GiveHandoffBack(HandoffRequest);
    SetEvent(requestIdle);
    ReleaseMutex(requestGate);
}

// Takes the hand-off for a request. False, without touching the section, once a
// crash holds it, once uninstall has begun, before install, and at exit.
bool EnterRequest()
{
    // Refused at once while a crash holds the hand-off or it is off; a request
    // holding it is waited for.
    const LONG holder = GetHandoffHolder();
    if (requestGate == NULL || holder == HandoffOff) {
        SetLastError(ERROR_NOT_READY);  // not installed (or uninstalled)
        return false;
    }
    if (requestsStopped != 0 || holder == HandoffCrash) {
        SetLastError(ERROR_BUSY);  // a crash holds the hand-off, or uninstall is under way
        return false;
    }
    const DWORD entered = WaitForSingleObject(requestGate, RequestWaitTimeoutMs);
    // Abandoned: a thread ended inside a request; nothing of it is left to undo.
    if (entered != WAIT_OBJECT_0 && entered != WAIT_ABANDONED) {
        SetLastError(WAIT_TIMEOUT);
        return false;
    }
    // Reset before the hand-off is taken: whoever finds it taken by this request
    // then waits for the request's end, not for the one before.
    ResetEvent(requestIdle);
    InterlockedExchange(&requestingThreadId, static_cast<LONG>(GetCurrentThreadId()));
    const bool taken = requestsStopped == 0 && TakeHandoff(HandoffRequest);
    // Another instance's hand-off finishes first.
    if (taken && TakeHandoffLock()) {
        return true;
    }
    if (taken) {
        GiveHandoffBack(HandoffRequest);
    }
    InterlockedExchange(&requestingThreadId, 0);
    SetEvent(requestIdle);
    ReleaseMutex(requestGate);
    SetLastError(ERROR_BUSY);  // a crash, or another instance's hand-off, came first
    return false;
}

// Publishes a record of `code` for `threadId` stopped at `context`, lets a watcher
// dump the process, and has the next ready watcher made. The caller holds the gate.
bool WriteRequestedDump(DWORD code, DWORD threadId, const CONTEXT& context)
{
    EXCEPTION_RECORD record;
    memset(&record, 0, sizeof(record));
    record.ExceptionCode = code;
    record.ExceptionAddress = reinterpret_cast<void*>(GetInstructionPointer(context));
    PublishHandoff(&record, &context, threadId);
    const bool written = RunWatchers();
    RemakeReadyWatcher();
    if (!written) {
        SetLastError(ERROR_GEN_FAILURE);  // no watcher wrote the dump
    }
    return written;
}

bool IsThreadOfThisProcess(DWORD threadId)
{
    bool found = false;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return false;
    }
    THREADENTRY32 entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more && !found; more = Thread32Next(snapshot, &entry)) {
        found = entry.th32ThreadID == threadId && entry.th32OwnerProcessID == GetCurrentProcessId();
    }
    CloseHandle(snapshot);
    return found;
}

}  // namespace

bool MakeRequestGate()
{
    if (requestGate == NULL) {
        requestGate = CreateMutexA(NULL, FALSE, NULL);
    }
    if (requestIdle == NULL) {
        requestIdle = CreateEventA(NULL, TRUE, TRUE, NULL);
    }
    InterlockedExchange(&requestsStopped, 0);
    return requestGate != NULL && requestIdle != NULL;
}

bool IsRequestingThread(DWORD threadId)
{
    return threadId != 0 && static_cast<DWORD>(requestingThreadId) == threadId;
}

bool WaitForRequestToEnd(DWORD waitMs)
{
    // A crash inside the request's own thread cannot wait for it.
    if (requestIdle == NULL || IsRequestingThread(GetCurrentThreadId())) {
        return true;
    }
    return WaitForSingleObject(requestIdle, waitMs) == WAIT_OBJECT_0;
}

void StopRequests()
{
    InterlockedExchange(&requestsStopped, 1);
}

}  // namespace marovent

using namespace marovent;

BOOL WINAPI MaroventWriteDump(void)
{
    CONTEXT context;
    memset(&context, 0, sizeof(context));
    RtlCaptureContext(&context);
#ifdef _WIN64
    // On x64 every function has its unwind data: where the captured context still
    // stands in this function, one step of the system's own unwinder reaches the
    // caller, its next instruction and its stack as they were before the call.
    DWORD64 imageBase = 0;
    DWORD64 ownBase = 0;
    PRUNTIME_FUNCTION here = RtlLookupFunctionEntry(context.Rip, &imageBase, NULL);
    PRUNTIME_FUNCTION own =
        RtlLookupFunctionEntry(reinterpret_cast<DWORD64>(&MaroventWriteDump), &ownBase, NULL);
    if (here != NULL && here == own) {
        PVOID handlerData = NULL;
        DWORD64 establisherFrame = 0;
        RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, context.Rip, here, &context, &handlerData,
                         &establisherFrame, NULL);
    }
#else
    // The registers as they are here, then where the caller stands: its next
    // instruction, its stack as it was before the call and its frame, from our own
    // frame (this library keeps frame pointers). RtlCaptureContext alone reports
    // this function on Windows and its caller under Wine.
#ifdef _MSC_VER
    const DWORD* returnSlot = static_cast<const DWORD*>(_AddressOfReturnAddress());
#else
    const DWORD* returnSlot = static_cast<const DWORD*>(__builtin_frame_address(0)) + 1;
#endif
    context.Eip = returnSlot[0];
    context.Esp = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(returnSlot + 1));
    context.Ebp = returnSlot[-1];
#endif

    const bool entered = EnterRequest();
    const bool written = entered && WriteRequestedDump(MAROVENT_EXCEPTION_REQUESTED, GetCurrentThreadId(), context);
    if (entered) {
        LeaveRequest();
    }
    if (!written) {
        LogCallFailure("MaroventWriteDump");
    }
    return written ? TRUE : FALSE;
}

BOOL WINAPI MaroventWriteHangDump(DWORD threadId)
{
    HANDLE thread = NULL;
    bool written = false;
    // A thread cannot stop itself to be looked at; that is a requested dump.
    if (threadId == GetCurrentThreadId() || !IsThreadOfThisProcess(threadId)) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else if ((thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                                    threadId)) != NULL &&
               EnterRequest()) {
        // Stopped for the context, and kept stopped until the dump is written, so
        // that the dump shows it where the context says. A thread that holds the
        // heap's lock keeps a watcher from being started meanwhile (the ready one
        // needs nothing), within the start bound.
        if (SuspendThread(thread) != static_cast<DWORD>(-1)) {
            CONTEXT context;
            memset(&context, 0, sizeof(context));
            context.ContextFlags = CONTEXT_ALL;
            if (GetThreadContext(thread, &context)) {
                written = WriteRequestedDump(MAROVENT_EXCEPTION_HANG, threadId, context);
            }
            ResumeThread(thread);
        }
        LeaveRequest();
    }
    const DWORD error = GetLastError();
    if (thread != NULL) {
        CloseHandle(thread);
    }
    SetLastError(error);
    if (!written) {
        LogCallFailure("MaroventWriteHangDump");
    }
    return written ? TRUE : FALSE;
}
