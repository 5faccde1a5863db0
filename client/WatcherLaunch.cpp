// Making and starting watchers. Everything that needs the heap or the loader
// happens on the start thread, made at install: it makes the ready watcher first,
// so that install returns at once, then starts a watcher whenever the crash path
// asks. The crash path only resumes a process that already exists, or asks the
// start thread for one.

#include "HandoffInternal.h"
#include "../platform/SystemFunction.h"

#include <cstring>
#include <string>
#include <vector>

namespace marovent {

namespace {

// CreateProcessW's limit on a command line, terminator included. The watcher's
// path, quoted, must fit in it; MAX_PATH does not bound a wide path.
const DWORD LongestCommandLine = 32767;

// The watcher's absolute path and its quoted command line. CreateProcessW may write
// into the command line it is given; only the start thread ever calls it.
wchar_t watcherPath[LongestCommandLine];
wchar_t watcherCommandLine[LongestCommandLine];

// The ready watcher: created suspended by the start thread, resumed at the crash.
// It runs none of its own code before that. The job ends it with our last handle
// to the job, that is when this process ends in any way, so that a watcher that
// was never needed does not outlive the application. readyDone is set once the
// start thread has tried to make it, whether or not that worked.
HANDLE watcherJob = NULL;
HANDLE readyWatcherProcess = NULL;
HANDLE readyWatcherThread = NULL;
HANDLE readyDone = NULL;
volatile LONG readyWatcherResumed = 0;
// Set while a watcher exists outside the job, between its creation and its
// assignment, where the system cannot create it inside the job in one step: a
// process ending then would leave it behind, suspended for good.
volatile LONG watcherOutsideJob = 0;

// PROC_THREAD_ATTRIBUTE_JOB_LIST: Windows 10 puts a new process into the listed
// jobs as it creates it. Named here since headers for older Windows lack it.
const DWORD_PTR JobListAttribute = 0x2000D;

// The first bytes of a program's headers that say whether Windows can run it, and
// how far into the file a real program's headers may start.
const LONG LongestDosStub = 64 * 1024;
struct PROGRAM_HEADERS {
    DWORD Signature;
    IMAGE_FILE_HEADER FileHeader;
    WORD OptionalHeaderMagic;
};

typedef BOOL(WINAPI* InitializeProcThreadAttributeListFunction)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD, PSIZE_T);
typedef BOOL(WINAPI* UpdateProcThreadAttributeFunction)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD_PTR, PVOID, SIZE_T,
                                                        PVOID, PSIZE_T);
typedef VOID(WINAPI* DeleteProcThreadAttributeListFunction)(LPPROC_THREAD_ATTRIBUTE_LIST);

// Looked up before the start thread is made, never by it: a look-up takes the
// loader lock, which a plug-in's DllMain holds while it uninstalls and waits for
// that thread.
InitializeProcThreadAttributeListFunction initializeList = NULL;
UpdateProcThreadAttributeFunction updateList = NULL;
DeleteProcThreadAttributeListFunction deleteList = NULL;
PAPCFUNC exitThread = NULL;

// The start thread creates a watcher whenever the crash path asks (both events
// reset themselves). Every request has a number of its own; the watcher is made
// suspended and handed over with the number of the request it answers, so that a
// start that finishes after its requester gave up (a process start held up past
// the bound by a thread holding the heap's lock, or a slow scan of the watcher's
// file) is never taken for a later request's, nor runs with a record it was not
// started for: it is ended before it has run. The hand-over is guarded by a
// mutex (a kernel object: no heap), held only for a few stores.
HANDLE startRequested = NULL;
HANDLE startFinished = NULL;
HANDLE handoverGate = NULL;
volatile LONG startsRequested = 0;
// Set by a requester that gave up on its start, under the gate.
LONG startAbandoned = 0;
// The last watcher made, and the request it answers; under the gate.
PROCESS_INFORMATION startedWatcher = {NULL, NULL, 0, 0};
LONG startedFor = 0;
// The watcher of the last start that ran, kept until the next start: its handle
// is what RunWatchers waits on.
HANDLE runningStartedWatcher = NULL;
// After a requested dump has used the ready watcher, the start thread makes the
// next one when this is set (it resets itself).
HANDLE remakeRequested = NULL;
// Set by uninstall: the start thread ends, and sets startThreadDone as its last step.
HANDLE stopRequested = NULL;
HANDLE startThreadDone = NULL;
HANDLE startThread = NULL;
DWORD startThreadId = 0;

// How long a thread that has said it is done may take to end: a few instructions,
// unless it is held at its end by the loader lock that our caller holds.
const DWORD ThreadLeaveMs = 200;

// Whether the start thread has begun its work, decided once between it and
// uninstall (see LibraryThreadStarts).
volatile LONG startThreadState = LibraryThreadMade;

// `startup` may be a STARTUPINFOEXW, with EXTENDED_STARTUPINFO_PRESENT in the flags.
bool CreateWatcherProcess(DWORD creationFlags, PROCESS_INFORMATION* watcher, STARTUPINFOW* startup = NULL)
{
    STARTUPINFOW plain;
    if (startup == NULL) {
        memset(&plain, 0, sizeof(plain));
        plain.cb = sizeof(plain);
        startup = &plain;
    }
    // The watcher never shows a window; without this every application start
    // would show the busy cursor until the watcher's first message loop that
    // never comes.
    startup->dwFlags |= STARTF_FORCEOFFFEEDBACK;
    // The program is named apart from the command line, so that nothing in the
    // path is parsed to find it.
    return CreateProcessW(watcherPath, watcherCommandLine, NULL, NULL, FALSE, creationFlags, NULL, NULL, startup,
                          watcher) != FALSE;
}

// Creates the ready watcher suspended and already inside `job`, in one step, where
// this Windows can (10 and later; the calls arrived with Vista, the attribute with
// 10). False where it cannot, or the creation failed.
bool CreateWatcherInJob(HANDLE job, PROCESS_INFORMATION* watcher)
{
    if (initializeList == NULL || updateList == NULL || deleteList == NULL) {
        return false;
    }
    SIZE_T size = 0;
    initializeList(NULL, 1, 0, &size);  // fails, and says how much room the list needs
    std::vector<char> room(size != 0 ? size : 1);
    LPPROC_THREAD_ATTRIBUTE_LIST list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(&room[0]);
    if (size == 0 || !initializeList(list, 1, 0, &size)) {
        return false;
    }
    HANDLE jobs[1] = {job};
    bool created = false;
    if (updateList(list, 0, JobListAttribute, jobs, sizeof(jobs), NULL, NULL)) {
        STARTUPINFOEXW startup;
        memset(&startup, 0, sizeof(startup));
        startup.StartupInfo.cb = sizeof(startup);
        startup.lpAttributeList = list;
        created = CreateWatcherProcess(CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, watcher, &startup.StartupInfo);
    }
    deleteList(list);
    return created;
}

// Ends a watcher created suspended that never ran, and forgets it.
void EndUnstartedWatcher(PROCESS_INFORMATION* watcher)
{
    if (watcher->hProcess != NULL) {
        TerminateProcess(watcher->hProcess, 0);
    }
    CloseIfOpen(&watcher->hThread);
    CloseIfOpen(&watcher->hProcess);
}

// Whether this process runs in a job whose children may be created outside it.
bool EnclosingJobAllowsBreakaway()
{
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    memset(&limits, 0, sizeof(limits));
    // No job handle: the job of the calling process.
    return QueryInformationJobObject(NULL, JobObjectExtendedLimitInformation, &limits, sizeof(limits), NULL) &&
           (limits.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_BREAKAWAY_OK) != 0;
}

// Creates the watcher suspended, in a job that ends it when this process ends.
// Nothing is kept where it cannot be created, or where only the job cannot be had
// (this process runs in a job that Windows before 8 cannot nest and that lets no
// child leave it); a watcher is then started at the crash.
void MakeReadyWatcher()
{
    // The one before has been used and has ended; the job is kept for the next.
    CloseIfOpen(&readyWatcherThread);
    CloseIfOpen(&readyWatcherProcess);
    HANDLE job = watcherJob != NULL ? watcherJob : CreateJobObjectA(NULL, NULL);
    watcherJob = NULL;
    PROCESS_INFORMATION watcher = {NULL, NULL, 0, 0};
    bool jobReady = false;

    if (job != NULL) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
        memset(&limits, 0, sizeof(limits));
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        jobReady = SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits)) != FALSE;
    }
    bool created = jobReady && CreateWatcherInJob(job, &watcher);
    bool ready = created;
    if (!created) {
        InterlockedExchange(&watcherOutsideJob, 1);
        created = CreateWatcherProcess(CREATE_SUSPENDED, &watcher);
        ready = created && jobReady && AssignProcessToJobObject(job, watcher.hProcess);
        // Windows before 8 puts a process in one job only, so a watcher born in
        // the job this process runs in (a launcher's, an installer's) cannot join
        // ours. Where that job lets children leave, it is made outside it instead.
        if (created && jobReady && !ready && EnclosingJobAllowsBreakaway()) {
            EndUnstartedWatcher(&watcher);
            created = CreateWatcherProcess(CREATE_SUSPENDED | CREATE_BREAKAWAY_FROM_JOB, &watcher);
            ready = created && AssignProcessToJobObject(job, watcher.hProcess);
        }
    }

    if (ready) {
        watcherJob = job;
        readyWatcherProcess = watcher.hProcess;
        readyWatcherThread = watcher.hThread;
        InterlockedExchange(&readyWatcherResumed, 0);
    } else {
        if (created) {
            EndUnstartedWatcher(&watcher);
        }
        if (job != NULL) {
            CloseHandle(job);
        }
    }
    InterlockedExchange(&watcherOutsideJob, 0);
}

void EnterHandover()
{
    // Abandoned: a thread ended while it held the gate; the slot is still sound.
    WaitForSingleObject(handoverGate, INFINITE);
}

void LeaveHandover()
{
    ReleaseMutex(handoverGate);
}

void ServeStarts()
{
    MakeReadyWatcher();
    SetEvent(readyDone);
    for (;;) {
        // Waits for a crash however long the application runs: this is no wait of
        // the crash path, whose side of the hand-off is bounded. A start comes
        // before a new ready watcher when both are asked for.
        HANDLE requests[3] = {stopRequested, startRequested, remakeRequested};
        const DWORD woken = WaitForMultipleObjects(3, requests, FALSE, INFINITE);
        if (woken == WAIT_OBJECT_0 + 2) {
            MakeReadyWatcher();
            SetEvent(readyDone);
            continue;
        }
        if (woken != WAIT_OBJECT_0 + 1) {
            return;  // uninstall, or the events are gone
        }
        const LONG request = startsRequested;
        PROCESS_INFORMATION watcher = {NULL, NULL, 0, 0};
        if (!CreateWatcherProcess(CREATE_SUSPENDED, &watcher)) {
            memset(&watcher, 0, sizeof(watcher));
        }
        EnterHandover();
        // A watcher nobody collected is of no use to anybody now.
        EndUnstartedWatcher(&startedWatcher);
        if (startAbandoned == request) {
            EndUnstartedWatcher(&watcher);  // too late: its requester has gone on
        } else {
            startedWatcher = watcher;
            startedFor = request;
            SetEvent(startFinished);
        }
        LeaveHandover();
    }
}

DWORD WINAPI RunStartThread(void*)
{
    if (!LibraryThreadStarts(&startThreadState)) {
        return 0;  // uninstall came first: nothing of ours is left to serve
    }
    ServeStarts();
    SetEvent(startThreadDone);
    return 0;
}

}  // namespace

bool MakeOrReset(HANDLE* event, BOOL manualReset)
{
    if (*event == NULL) {
        *event = CreateEventA(NULL, manualReset, FALSE, NULL);
    } else {
        ResetEvent(*event);
    }
    return *event != NULL;
}

void CloseIfOpen(HANDLE* handle)
{
    if (*handle != NULL) {
        CloseHandle(*handle);
        *handle = NULL;
    }
}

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
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return false;
        }
        given = own.substr(0, slash + 1) + MAROVENT_WATCHER_FILE_NAME;
    }
    // Absolute now: a relative path would be looked up at the crash against
    // whatever the current folder is by then.
    const DWORD roomForQuotes = 2;
    const DWORD length = given.empty() ? 0
                                       : GetFullPathNameW(given.c_str(), LongestCommandLine - roomForQuotes,
                                                          watcherPath, NULL);
    if (length == 0 || length >= LongestCommandLine - roomForQuotes) {
        watcherPath[0] = L'\0';
        SetLastError(given.empty() ? ERROR_INVALID_PARAMETER : ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // Quoted, so that a path with spaces is one argument to the watcher too.
    watcherCommandLine[0] = L'"';
    memcpy(watcherCommandLine + 1, watcherPath, length * sizeof(wchar_t));
    watcherCommandLine[length + 1] = L'"';
    watcherCommandLine[length + 2] = L'\0';
    return true;
}

bool IsWindowsProgram(const wchar_t* path)
{
    // The cause, where the file opens but is no program of this architecture: a
    // DLL, an image of the other machine, any other file.
    // A folder does not open without backup semantics, so it fails here too.
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    bool program = false;
    if (file != INVALID_HANDLE_VALUE) {
        IMAGE_DOS_HEADER stub;
        PROGRAM_HEADERS headers;
        DWORD read = 0;
        program = ReadFile(file, &stub, sizeof(stub), &read, NULL) && read == sizeof(stub) &&
                  stub.e_magic == IMAGE_DOS_SIGNATURE && stub.e_lfanew >= static_cast<LONG>(sizeof(stub)) &&
                  stub.e_lfanew <= LongestDosStub &&
                  SetFilePointer(file, stub.e_lfanew, NULL, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
                  ReadFile(file, &headers, sizeof(headers), &read, NULL) && read == sizeof(headers) &&
                  headers.Signature == IMAGE_NT_SIGNATURE &&
                  (headers.FileHeader.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE) != 0 &&
                  (headers.FileHeader.Characteristics & IMAGE_FILE_DLL) == 0 &&
                  headers.FileHeader.Machine == MaroventWatcherMachine &&
                  headers.OptionalHeaderMagic == MaroventWatcherOptionalHeaderMagic;
        CloseHandle(file);
        if (!program) {
            SetLastError(ERROR_BAD_EXE_FORMAT);
        }
    }
    return program;
}

const wchar_t* GetWatcherPath()
{
    return watcherPath;
}

bool IsWatcherAProgram()
{
    return IsWindowsProgram(watcherPath);
}

bool LibraryThreadStarts(volatile LONG* state)
{
    return InterlockedCompareExchange(state, LibraryThreadRunning, LibraryThreadMade) == LibraryThreadMade;
}

void WaitForLibraryThread(HANDLE thread, volatile LONG* state, HANDLE done, DWORD timeoutMs)
{
    if (InterlockedCompareExchange(state, LibraryThreadLeft, LibraryThreadMade) == LibraryThreadMade) {
        // It has not run a line of ours, and never will: it may still be waiting
        // for the loader lock to attach (held by our caller, a plug-in's DllMain),
        // and then for nothing but this call, queued before its start. A user APC
        // queued before a thread runs is called before its start routine, and
        // ExitThread lies in the system, not in a module that may be unloaded by
        // then. Where it was already past that point it finds the state taken and
        // leaves at once.
        if (exitThread != NULL) {
            QueueUserAPC(exitThread, thread, 0);
        }
        WaitForSingleObject(thread, ThreadLeaveMs);
        return;
    }
    HANDLE ends[2] = {done, thread};
    WaitForMultipleObjects(2, ends, FALSE, timeoutMs);
    WaitForSingleObject(thread, ThreadLeaveMs);
}

bool LookUpThreadNeeds()
{
    initializeList = FindSystemFunction<InitializeProcThreadAttributeListFunction>("kernel32.dll",
                                                                                   "InitializeProcThreadAttributeList");
    updateList = FindSystemFunction<UpdateProcThreadAttributeFunction>("kernel32.dll", "UpdateProcThreadAttribute");
    deleteList =
        FindSystemFunction<DeleteProcThreadAttributeListFunction>("kernel32.dll", "DeleteProcThreadAttributeList");
    exitThread = FindSystemFunction<PAPCFUNC>("kernel32.dll", "ExitThread");
    return exitThread != NULL;
}

bool MakeStartThread()
{
    if (handoverGate == NULL) {
        handoverGate = CreateMutexA(NULL, FALSE, NULL);
    }
    InterlockedExchange(&startThreadState, LibraryThreadMade);
    HANDLE thread = NULL;
    if (LookUpThreadNeeds() && MakeOrReset(&startRequested, FALSE) && MakeOrReset(&startFinished, FALSE) &&
        MakeOrReset(&remakeRequested, FALSE) && MakeOrReset(&readyDone, TRUE) &&
        MakeOrReset(&stopRequested, TRUE) && MakeOrReset(&startThreadDone, TRUE) && handoverGate != NULL) {
        DWORD threadId = 0;
        // Room for CreateProcessW, which the start thread only ever calls.
        thread = CreateThread(NULL, 64 * 1024, RunStartThread, NULL, 0, &threadId);
        startThreadId = threadId;
    }
    if (thread == NULL) {
        startThreadId = 0;
        return false;
    }
    // Kept: uninstall waits for the thread to have left this library's code.
    startThread = thread;
    return true;
}

void StopWatchers()
{
    if (startThread != NULL) {
        // It may be making a watcher: that takes as long as a process start.
        SetEvent(stopRequested);
        WaitForLibraryThread(startThread, &startThreadState, startThreadDone, HandoffTimeoutMs);
        CloseIfOpen(&startThread);
    }
    // The ready watcher never ran; the job's closing ends whatever is in it.
    if (readyWatcherProcess != NULL && readyWatcherResumed == 0) {
        TerminateProcess(readyWatcherProcess, 0);
    }
    CloseIfOpen(&readyWatcherThread);
    CloseIfOpen(&readyWatcherProcess);
    CloseIfOpen(&watcherJob);
    EndUnstartedWatcher(&startedWatcher);
    CloseIfOpen(&runningStartedWatcher);
    startThreadId = 0;
    startsRequested = 0;
    startAbandoned = 0;
    startedFor = 0;
    readyWatcherResumed = 0;
    watcherOutsideJob = 0;
}

bool IsStartThread(DWORD threadId)
{
    return threadId != 0 && threadId == startThreadId;
}

bool WaitForReadyWatcher(DWORD waitMs)
{
    return readyDone != NULL && WaitForSingleObject(readyDone, waitMs) == WAIT_OBJECT_0 &&
           readyWatcherProcess != NULL && readyWatcherResumed == 0 &&
           WaitForSingleObject(readyWatcherProcess, 0) == WAIT_TIMEOUT;
}

void WaitWhileWatcherOutsideJob()
{
    if (watcherOutsideJob != 0) {
        WaitForSingleObject(readyDone, WatcherStartTimeoutMs);
    }
}

void RemakeReadyWatcher()
{
    // Reset first: whoever comes next waits for the new one rather than finding
    // the used one.
    ResetEvent(readyDone);
    SetEvent(remakeRequested);
}

namespace {

DWORD handoffWaitMs = HandoffTimeoutMs;

DWORD ElapsedMs(DWORD since)
{
    return GetTickCount() - since;  // unsigned: right across the counter's wrap
}

// The two ways to a running watcher; each returns its process (kept here, never
// closed by the caller) or NULL.
//
// Lets the ready watcher run, waiting for it within the start bound while it is
// made; NULL when there is none or it has ended before the crash (ended from
// outside, or resumed by somebody else).
HANDLE ResumeReadyWatcher()
{
    // A crash right after install waits for the start thread to finish making it,
    // unless the crash is on that thread.
    if (readyDone == NULL || IsStartThread(GetCurrentThreadId()) ||
        WaitForSingleObject(readyDone, WatcherStartTimeoutMs) != WAIT_OBJECT_0 || readyWatcherProcess == NULL ||
        InterlockedExchange(&readyWatcherResumed, 1) != 0) {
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

// Starts a watcher now, through the start thread, waiting at most `timeoutMs`.
// NULL when that thread is the caller or the start failed or took too long; a
// start that finishes later is ended unrun by the start thread.
HANDLE StartWatcherNow(DWORD timeoutMs)
{
    if (startThreadId == 0 || IsStartThread(GetCurrentThreadId())) {
        return NULL;
    }
    // The previous start's watcher has ended by now; only its handle is left.
    CloseIfOpen(&runningStartedWatcher);
    const LONG request = InterlockedIncrement(&startsRequested);
    SetEvent(startRequested);
    const DWORD started = GetTickCount();
    PROCESS_INFORMATION watcher = {NULL, NULL, 0, 0};
    bool answered = false;
    for (;;) {
        const DWORD elapsed = GetTickCount() - started;
        const bool finished =
            elapsed < timeoutMs && WaitForSingleObject(startFinished, timeoutMs - elapsed) == WAIT_OBJECT_0;
        EnterHandover();
        answered = startedFor == request;
        if (answered) {
            watcher = startedWatcher;
            memset(&startedWatcher, 0, sizeof(startedWatcher));
            startedFor = 0;
        } else if (!finished) {
            startAbandoned = request;
        }
        LeaveHandover();
        // Woken by an earlier request's late answer, which the start thread has
        // ended: wait on for ours.
        if (answered || !finished) {
            break;
        }
    }
    if (watcher.hProcess == NULL) {
        return NULL;  // given up, or the creation failed
    }
    if (ResumeThread(watcher.hThread) != 1) {
        EndUnstartedWatcher(&watcher);
        return NULL;
    }
    CloseHandle(watcher.hThread);
    runningStartedWatcher = watcher.hProcess;
    return runningStartedWatcher;
}

}  // namespace

void SetHandoffWait(DWORD waitMs)
{
    handoffWaitMs = waitMs > WatcherEndTimeoutMs ? waitMs : WatcherEndTimeoutMs + 1;
}

bool RunWatchers()
{
    // Room is left within the hand-off's bound for ending a watcher given up on.
    const DWORD bound = handoffWaitMs - WatcherEndTimeoutMs;
    const DWORD started = GetTickCount();
    int lost = 0;
    HANDLE watcher = ResumeReadyWatcher();
    while (ElapsedMs(started) < bound) {
        if (watcher == NULL) {
            DWORD startBound = bound - ElapsedMs(started);
            if (startBound > WatcherStartTimeoutMs) {
                startBound = WatcherStartTimeoutMs;
            }
            watcher = StartWatcherNow(startBound);
        }
        if (watcher == NULL) {
            return false;  // no watcher can be had: the start thread is stuck or gone
        }
        const DWORD elapsed = ElapsedMs(started);
        if (elapsed >= bound || WaitForSingleObject(watcher, bound - elapsed) != WAIT_OBJECT_0) {
            // Still writing when every bound has run out. It is ended before the
            // hand-off lock goes back: left running (a started one is in no job),
            // it could read the next instance's record, or half of it, and dump
            // the wrong process under the wrong code.
            TerminateProcess(watcher, WatcherGivenUpExitCode);
            WaitForSingleObject(watcher, WatcherEndTimeoutMs);
            return false;
        }
        DWORD exitCode = 0;
        if (!GetExitCodeProcess(watcher, &exitCode)) {
            return false;
        }
        if (exitCode == 0) {
            return true;  // it has done what it could with the record
        }
        if (exitCode == WatcherRefusedExitCode) {
            Sleep(RefusedWatcherPauseMs);
        } else if (++lost >= MaxLostWatchers) {
            return false;
        }
        watcher = NULL;
    }
    return false;
}

}  // namespace marovent
