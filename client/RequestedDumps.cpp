// Dumps of a live process: on request, and of a thread that hangs. They go through
// the same section and watchers as a crash, one at a time, and never mix with a
// crash: a crash waits for a dump being written, and a request after a crash has
// been claimed ends at once. Unlike the crash path, this path may use the heap
// and the loader: the process is healthy.

#include "MaroventCrashHandoff.h"

#include "HandoffInternal.h"

#include <tlhelp32.h>
#ifdef _MSC_VER
#include <intrin.h>
#endif

#include <cstring>

namespace marovent {

namespace {

// One request at a time: the gate is held from publishing the record to the end
// of its watcher; requestIdle is set while nobody holds it, for the crash path.
HANDLE requestGate = NULL;
HANDLE requestIdle = NULL;
volatile LONG requestingThreadId = 0;
// Set by uninstall: no request starts any more.
volatile LONG requestsStopped = 0;

void LeaveRequest()
{
    InterlockedExchange(&requestingThreadId, 0);
    SetEvent(requestIdle);
    ReleaseMutex(requestGate);
}

bool EnterRequest()
{
    if (handoffView == NULL || requestGate == NULL || IsCrashClaimed() || requestsStopped != 0) {
        return false;
    }
    const DWORD entered = WaitForSingleObject(requestGate, RequestWaitTimeoutMs);
    // Abandoned: a thread ended inside a request; nothing of it is left to undo.
    if (entered != WAIT_OBJECT_0 && entered != WAIT_ABANDONED) {
        return false;
    }
    ResetEvent(requestIdle);
    InterlockedExchange(&requestingThreadId, static_cast<LONG>(GetCurrentThreadId()));
    // A crash claimed meanwhile goes first. Either it sees this request (and waits
    // for it to end) or this sees its claim: both sides publish, then look.
    if (IsCrashClaimed()) {
        LeaveRequest();
        return false;
    }
    return true;
}

// Publishes a record of `code` for `threadId` stopped at `context`, lets a watcher
// dump the process, and has the next ready watcher made. The caller holds the gate.
bool WriteRequestedDump(DWORD code, DWORD threadId, const CONTEXT& context)
{
    EXCEPTION_RECORD record;
    memset(&record, 0, sizeof(record));
    record.ExceptionCode = code;
    record.ExceptionAddress = reinterpret_cast<void*>(static_cast<ULONG_PTR>(context.Eip));
    PublishHandoff(&record, &context, threadId);
    const bool written = RunWatchers();
    RemakeReadyWatcher();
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
    InterlockedExchange(&requestsStopped, 0);
    requestGate = CreateMutexA(NULL, FALSE, NULL);
    requestIdle = CreateEventA(NULL, TRUE, TRUE, NULL);
    if (requestGate == NULL || requestIdle == NULL) {
        CloseIfOpen(&requestGate);
        CloseIfOpen(&requestIdle);
        return false;
    }
    return true;
}

void WaitForRequestToEnd()
{
    const DWORD owner = static_cast<DWORD>(requestingThreadId);
    // A crash inside the request's own thread cannot wait for it.
    if (owner != 0 && owner != GetCurrentThreadId()) {
        WaitForSingleObject(requestIdle, RequestWaitTimeoutMs);
    }
}

void StopRequests()
{
    InterlockedExchange(&requestsStopped, 1);
}

void WaitForRequestsToStop()
{
    if (requestGate != NULL) {
        const DWORD entered = WaitForSingleObject(requestGate, RequestWaitTimeoutMs);
        if (entered == WAIT_OBJECT_0 || entered == WAIT_ABANDONED) {
            ReleaseMutex(requestGate);
        }
    }
}

void CloseRequestGate()
{
    CloseIfOpen(&requestGate);
    CloseIfOpen(&requestIdle);
    InterlockedExchange(&requestingThreadId, 0);
}

}  // namespace marovent

using namespace marovent;

BOOL WINAPI MaroventWriteDump(void)
{
    // The registers as they are here, then where the caller stands: its next
    // instruction, its stack as it was before the call and its frame, from our own
    // frame (this library keeps frame pointers). RtlCaptureContext alone reports
    // this function on Windows and its caller under Wine.
    CONTEXT context;
    memset(&context, 0, sizeof(context));
    RtlCaptureContext(&context);
#ifdef _MSC_VER
    const DWORD* returnSlot = static_cast<const DWORD*>(_AddressOfReturnAddress());
#else
    const DWORD* returnSlot = static_cast<const DWORD*>(__builtin_frame_address(0)) + 1;
#endif
    context.Eip = returnSlot[0];
    context.Esp = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(returnSlot + 1));
    context.Ebp = returnSlot[-1];

    if (!EnterRequest()) {
        return FALSE;
    }
    const bool written = WriteRequestedDump(MAROVENT_EXCEPTION_REQUESTED, GetCurrentThreadId(), context);
    LeaveRequest();
    return written ? TRUE : FALSE;
}

BOOL WINAPI MaroventWriteHangDump(DWORD threadId)
{
    // A thread cannot stop itself to be looked at; that is a requested dump.
    if (threadId == GetCurrentThreadId() || !IsThreadOfThisProcess(threadId)) {
        return FALSE;
    }
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, threadId);
    if (thread == NULL) {
        return FALSE;
    }
    bool written = false;
    if (EnterRequest()) {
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
    CloseHandle(thread);
    return written ? TRUE : FALSE;
}
