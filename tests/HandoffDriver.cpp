// The test driver: a real application that installs the crash hand-off and then
// does what a test asks of it, most often crash in a given way. The crash path's
// kinds are here; those of the other rooms of tests live beside their tests
// (tests/*/*Modes.cpp), in tables that main looks each kind up in.
//   HandoffDriver.exe [KIND] [--watcher PATH] [--ids PATH] [--allocate MiB] [--end-ready-watcher] [--thread ID]
//                     [--number N] [--to PATH]
// KIND: access-violation (default), stack-overflow, divide-by-zero,
//       illegal-instruction, abort, uncaught-exception, pure-virtual, two-threads
//       (with --ids, the two crashing threads' ids are written to PATH first),
//       heap-lock (an access violation while holding the process heap's lock, as
//       a crash inside the allocator does, once the watcher is ready), exit (no crash: returns 0), wait (no
//       crash: waits until it is ended from outside), exit-process (no crash:
//       ExitProcess(0) at once, past the run time's exit),
//       two-aborts (two threads call abort() 100 ms apart),
//       fault-at-exit (a worker faults, main returns 0 a second later),
//       worker-stack-overflow (on a worker with the default stack; with --ids its
//       id and its stack guarantee are written to PATH first),
//       broken-handoff (the hand-off section is made read-only, then abort()),
//       install (no crash: exits 0 when install succeeded, 1 when it failed and
//       left nothing behind, 2 when it failed and left something),
//       ready (no crash: exits 0 when the watcher was not ready as install returned
//       and was ready within 30 s, 1 otherwise),
//       requests (two requested dumps, then an access violation; with --ids, the
//       thread's id, the requesting function's address and each result are written),
//       hang (a window whose thread blocks 8 s in a message handler, watched with a
//       2 s threshold, then closed: exits 0, or 7 when the watchdog thread outlives
//       the window; with --ids, the window thread's id), hang-twice (the same with
//       two blocks, answering in between),
//       uninstall (install, uninstall, then abort(): exits 10 to 12 when uninstall
//       fails to give everything back), uninstall-reinstall (the same, installed
//       again, then an access violation), uninstall-wait (the same, then waits;
//       with --ids, a line once uninstalled), install-race (two threads install at
//       once; with --ids, a line once both said TRUE and the watcher is ready, then
//       waits; exits 10 when either said FALSE),
//       find-dumps (no install: this application's dumps in the dump folder, one
//       line each to --ids PATH or the output: number, kind, code, thread, module,
//       offset, size; exits 1 when the folder cannot be read), take-dump (dump
//       --number N to --to PATH: exits 0 when taken, 1 when refused), delete-dump
//       (dump --number N: the same),
//       timer-callback, window-procedure, window-creation (a fault in a timer
//       callback, in a window procedure called by DispatchMessage, in one called
//       back from the kernel as its window is created: exits 8 when the system
//       swallowed it), replaced-filter (another
//       component's filter that swallows every crash replaces ours, then a fault),
//       replaced-filter-heap (the same, then the heap's corruption code is raised),
//       replaced-filter-reinstall (the same, then install again, then a fault),
//       fault-in-destructor (a worker faults when a global's destructor wakes it
//       at exit), exit-during-request (main returns 300 ms after a worker asked
//       for a dump), late-start (a start outlasts its bound during a request, then
//       a crash needs a start of its own: exits 3, 4 or 5 when a step fails),
//       ready-after-request (a requested dump, then exits 0 when a new watcher is
//       ready within 30 s), hang-dump-of (a hang dump of the thread --thread ID, or
//       of the calling thread: exits 0 when refused within a second, 1 when written),
//       crash-during-request (a worker faults while the main thread's requested dump
//       is written), request-after-crash (a worker faults, then the main thread
//       requests a dump; with --ids, its result and how long it took)
//       uninstall-during-request-fault (a worker's dump on request is written, uninstall
//       begins 300 ms later, another worker faults 600 ms in; use --app-filter),
//       uninstall-during-requests (dumps on request one after the other while uninstall
//       runs: exits 0 when uninstall said TRUE and no dump was written after it),
//       uninstall-during-hang-dump (uninstall 2.6 s into a watched window's 8 s hang:
//       exits 0 when it said TRUE and the watch ended with it, 7 when the watch outlived it),
//       uninstall-during-watch-starts (watches start while uninstall runs: the same),
//       uninstall-at-once (uninstall right after install, five times; with --ids,
//       a line once done, then waits),
//       other-filter-then-uninstall (another filter set after install, then
//       uninstall, then a fault), other-terminate-then-uninstall (the same with
//       a terminate handler and std::terminate), install-twice-then-uninstall (install again,
//       uninstall, then a fault; use --app-filter),
//       claimer-stopped, claimer-stopped-exit (the hand-off marked claimed by a crash
//       whose thread never stored its code; then a fault on a worker, or the exit),
//       handled-exception (an exception raised and handled by the application's own
//       vectored handler: exits 0)
// --allocate: grow the process first, so that its dump takes a while.
// --app-filter: set the application's own filter (exits 77) before install;
//       another component's filter exits 78.
// --annotate: set annotations (set, replaced, removed; one value with a quote, a
//       backslash, a line break and a letter outside ASCII) before install, which
//       they need not wait for;
//       find-dumps writes each dump's annotations as hexadecimal KEY=VALUE pairs.
// --annotation KEY VALUE: one more annotation, as given.
// --hostile-keys: two more, keys with a quote and with a line break.
// --no-memory-over BYTES: allocations of BYTES or more fail (take-without-memory).
// --breadcrumb CATEGORY MESSAGE: a breadcrumb, as given.
// breadcrumbs, breadcrumbs-during-request, breadcrumbs-held-writer,
//       breadcrumbs-held-mid-fill: see the kinds below.
// --deep-threads N: N threads, each 300 KiB deep in its stack, before the rest.
// --end-on-first-chance: a first handler that ends the process (exit code 9) on
//       any first-chance exception, added before install (installed-quietly).
// --overflow-handler-first: the application's own stack overflow handler, added
//       before install (handled-overflow: a worker's overflow that it takes;
//       handled-overflow-after: the same handler added after install).
// annotate-again-after-removal (a key set, a dump on request, the key removed and
//       set again, another dump on request),
// annotate-during-request (four threads set annotations while a dump on request is
//       written), annotation-bounds (refused calls, a full table, then a dump on
//       request: exits 31 when a call said what it should not)
// crash-on-event (with --event NAME: ready, then faults when that event is set),
// request-on-event (the same with a dump on request: exits 0 once written),
// hold-handoff-lock (takes the hand-off lock that the instances share and keeps it;
//       with --ids, a line once it holds it; with --event NAME, lets it go and
//       exits 0 once that event is set), --lock-wait MS (how long this
//       instance waits for that lock; with --guard-record, it fills its record
//       with a pattern and exits 7 as soon as another process writes into it)
// --retention N BYTES: keep at most N dumps and BYTES bytes (0: no bound) from
//       install on; --handoff-wait MS: how long a hand-off may take (shortened
//       for a watcher that hangs); request-then-wait (a dump on request, its
//       result as a line in --ids, then waits); --prune-pause MS: a pause between a prune's read of the folder
//       and its decision; retention-off-after-install (pruning turned off half a
//       second after install); prune-dumps (no install: applies it now and prints how many
//       dumps it deleted).
// --end-ready-watcher: end the ready watcher before the crash, as a user could in
//       Task Manager.
// --expect-not-ready: exit 4 instead of crashing when the watcher is already ready,
//       so that the crash is known to come before it.
// --crash-time PATH: write the performance counter to PATH right before the crash,
//       after the watcher is ready (for the benchmark).

#include <MaroventCrashHandoff.h>
// The hand-off word, for the case of a claimer stopped right after its claim.
#include "../client/HandoffInternal.h"
#include "../client/Breadcrumbs.h"
#include "../calls/DumpFolderCalls.h"
#include "../upload/UploadCalls.h"
#include "DriverModes.h"
#include "../handoff/BreadcrumbRing.h"

#include <windows.h>
#ifdef _MSC_VER
#include <intrin.h>
#endif

#include <tlhelp32.h>

#include <cstdio>
#include <exception>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>


volatile int zero = 0;

void WriteNowhere()
{
    volatile int* volatile nowhere = reinterpret_cast<int*>(0x10);
    *nowhere = 42;
}

int Recurse(volatile int depth)
{
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (zero != 0) {
        return 0;
    }
    return Recurse(depth + 1) + frame[0];
}

// The crash functions are called through volatile pointers, so that the optimiser
// keeps each one out of line: a debugger then names it in the crashed thread's
// backtrace, with its source line.
void (*volatile writeNowhere)() = WriteNowhere;
int (*volatile recurse)(volatile int) = Recurse;

HANDLE startTogether = NULL;
DWORD WINAPI CrashTogether(void*)
{
    WaitForSingleObject(startTogether, INFINITE);
    writeNowhere();
    return 0;
}

void CrashHoldingTheHeapLock()
{
    HeapLock(GetProcessHeap());
    writeNowhere();
}
void (*volatile crashHoldingTheHeapLock)() = CrashHoldingTheHeapLock;

// An application's own recursion guard, as script engines and managed run times
// have: a vectored handler that takes its worker's stack overflow and sends the
// worker on to a recovery function on the stack it started with.
volatile DWORD overflowWorkerId = 0;
volatile ULONG_PTR overflowWorkerStack = 0;
volatile LONG overflowRecovered = 0;

void RecoverFromOverflow()
{
    InterlockedExchange(&overflowRecovered, 1);
    ExitThread(0);
}

// An application that takes any first-chance exception in its process for a
// fault of its own and ends at once, with 9.
LONG WINAPI EndOnAnyException(EXCEPTION_POINTERS*)
{
    TerminateProcess(GetCurrentProcess(), 9);
    return EXCEPTION_CONTINUE_SEARCH;
}

LONG WINAPI CatchWorkerOverflow(EXCEPTION_POINTERS* pointers)
{
    if (pointers->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW ||
        GetCurrentThreadId() != overflowWorkerId) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
#ifdef _WIN64
    // As a call would leave it: the return address's slot below a 16-byte boundary.
    pointers->ContextRecord->Rsp = overflowWorkerStack - 8;
    pointers->ContextRecord->Rip = reinterpret_cast<ULONG_PTR>(&RecoverFromOverflow);
#else
    pointers->ContextRecord->Esp = static_cast<DWORD>(overflowWorkerStack - 4);
    pointers->ContextRecord->Eip = reinterpret_cast<ULONG_PTR>(&RecoverFromOverflow);
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

DWORD WINAPI OverflowWorker(void*)
{
    volatile char anchor = 0;
    // Well above what the recursion will use, and committed: the worker's start.
    overflowWorkerStack = (reinterpret_cast<ULONG_PTR>(&anchor) - 4096) & ~static_cast<ULONG_PTR>(15);
    overflowWorkerId = GetCurrentThreadId();
    return static_cast<DWORD>(recurse(anchor));
}

DWORD WINAPI AbortAfter(void* delayMs)
{
    Sleep(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(delayMs)));
    abort();
}

DWORD WINAPI FaultNow(void*)
{
    writeNowhere();
    return 0;
}

typedef BOOL(WINAPI* SetThreadStackGuaranteeFunction)(PULONG);
DWORD WINAPI OverflowTheStack(void* idsPath)
{
    ULONG guarantee = 0;
    SetThreadStackGuaranteeFunction query = reinterpret_cast<SetThreadStackGuaranteeFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "SetThreadStackGuarantee")));
    if (query != NULL) {
        query(&guarantee);  // 0 asks for the current value without changing it
    }
    FILE* ids = idsPath != NULL ? fopen(static_cast<const char*>(idsPath), "w") : NULL;
    if (ids != NULL) {
        fprintf(ids, "%lu %lu\n", GetCurrentThreadId(), guarantee);
        fclose(ids);
    }
    return static_cast<DWORD>(recurse(0));
}

// The function whose call a requested dump shows: kept out of line, so that a
// debugger names it, and kept a frame of its own (volatile: no tail call, which
// would leave it before the dump is made).
BOOL DumpOnRequest()
{
    volatile BOOL written = MaroventWriteDump();
    return written;
}

BOOL (*volatile dumpOnRequest)() = DumpOnRequest;


DWORD WINAPI FaultAfter(void* delayMs)
{
    Sleep(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(delayMs)));
    writeNowhere();
    return 0;
}

LRESULT CALLBACK BlockingWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == BlockMessage) {
        Sleep(8000);  // a handler that does its slow work on the window's thread
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Runs the window's messages for `ms`.
void PumpMessages(DWORD ms)
{
    const DWORD started = GetTickCount();
    while (GetTickCount() - started < ms) {
        MSG message;
        while (PeekMessageW(&message, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        MsgWaitForMultipleObjects(0, NULL, FALSE, 50, QS_ALLINPUT);
    }
}

int CountOwnThreads()
{
    int count = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        count += entry.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
    }
    CloseHandle(snapshot);
    return count;
}


// A small window of its own class; NULL, said on stderr, where none can be made
// (Wine makes windows only with an X display).
HWND CreateSampleWindow(WNDPROC procedure, const wchar_t* className, const wchar_t* title)
{
    WNDCLASSW windowClass;
    memset(&windowClass, 0, sizeof(windowClass));
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = GetModuleHandleW(NULL);
    windowClass.lpszClassName = className;
    HWND window = RegisterClassW(&windowClass) != 0
                      ? CreateWindowExW(0, className, title, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, NULL, NULL,
                                        windowClass.hInstance, NULL)
                      : NULL;
    if (window == NULL) {
        fprintf(stderr, "no window (is there a display?)\n");
    }
    return window;
}

// Ends the watcher that install made ready. The library keeps its handle to
// itself, and this process holds no other process handle, so the one handle of
// ours that names another process is the watcher's.
bool EndReadyWatcher()
{
    for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
        HANDLE handle = reinterpret_cast<HANDLE>(value);
        const DWORD id = GetProcessId(handle);
        // Exit code 0, the watcher's own for a finished capture: the worst case,
        // since it looks like success.
        if (id != 0 && id != GetCurrentProcessId() && TerminateProcess(handle, 0)) {
            return WaitForSingleObject(handle, 30000) == WAIT_OBJECT_0;
        }
    }
    return false;
}

// The library's view of the hand-off section (the one 1 MiB mapped view here)
// made read-only, so that the crash path faults while it publishes.
bool BreakHandoffView()
{
    MEMORY_BASIC_INFORMATION region;
    for (const char* address = NULL; VirtualQuery(address, &region, sizeof(region)) == sizeof(region);
         address = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
        DWORD old = 0;
        if (region.Type == MEM_MAPPED && region.RegionSize == 0x100000 && region.Protect == PAGE_READWRITE) {
            return VirtualProtect(region.BaseAddress, region.RegionSize, PAGE_READONLY, &old) != FALSE;
        }
        if (static_cast<const char*>(region.BaseAddress) + region.RegionSize < address) {
            break;
        }
    }
    return false;
}


// A worker that faults when this program's shutdown wakes it, as one does that
// touches a global already destroyed.
HANDLE shutdownWake = NULL;
HANDLE shutdownWorker = NULL;
DWORD WINAPI FaultWhenWoken(void*)
{
    WaitForSingleObject(shutdownWake, INFINITE);
    writeNowhere();
    return 0;
}
// Constructed before install, so destroyed after every exit-time entry that
// install makes: the classic crash at shutdown. Its destructor wakes the worker
// and gives it a second to finish, as shutdown code joins with a timeout.
struct ShutdownService {
    ~ShutdownService()
    {
        if (shutdownWorker != NULL) {
            SetEvent(shutdownWake);
            WaitForSingleObject(shutdownWorker, 1000);
        }
    }
};
ShutdownService shutdownService;

HANDLE installTogether = NULL;
const char* volatile raceWatcher = NULL;
DWORD WINAPI InstallNow(void*)
{
    WaitForSingleObject(installTogether, INFINITE);
    return static_cast<DWORD>(MaroventInstallCrashHandoff(raceWatcher));
}

DWORD WINAPI WriteNowhereOnThread(void*)
{
    writeNowhere();
    return 0;
}

// A thread 300 KiB deep in its stack, there for good once it has said so.
DWORD WINAPI GoDeep(void* ready)
{
    volatile char deep[300 * 1024];
    for (size_t i = 0; i < sizeof(deep); i += 512) {
        deep[i] = static_cast<char>(i);
    }
    ReleaseSemaphore(static_cast<HANDLE>(ready), 1, NULL);
    Sleep(INFINITE);
    return deep[0];
}

// The annotations of --annotate: set, replaced and removed, one value with a
// quote, a backslash, a line break and a letter outside ASCII (UTF-8).
bool Annotate()
{
    return MaroventSetCrashAnnotation("release", "1.2.3") && MaroventSetCrashAnnotation("channel", "beta") &&
           MaroventSetCrashAnnotation("temporary", "gone before the dump") &&
           MaroventSetCrashAnnotation("channel", "stable") && MaroventSetCrashAnnotation("temporary", NULL) &&
           MaroventSetCrashAnnotation("note", "a \"quote\", a \\ backslash,\na line break and caf\xc3\xa9");
}

// --no-memory-over BYTES: every allocation of that many bytes or more fails, as
// in a process out of address space (the library's allocations included: it is
// linked into this program).

volatile size_t largestAllocation = 0;


void* Allocate(size_t bytes)
{
    const size_t largest = largestAllocation;
    void* memory = largest != 0 && bytes >= largest ? NULL : malloc(bytes != 0 ? bytes : 1);
    if (memory == NULL) {
        throw std::bad_alloc();
    }
    return memory;
}


// Writes `line` to the file at `path` (when given), for a test that waits for it,
// and waits to be ended from outside.
void SayAndWait(const char* path, const char* line)
{
    FILE* file = path != NULL ? fopen(path, "w") : NULL;
    if (file != NULL) {
        fprintf(file, "%s\n", line);
        fclose(file);
    }
    Sleep(INFINITE);
}


DWORD WINAPI RequestDumpNow(void*)
{
    return static_cast<DWORD>(dumpOnRequest());
}

HANDLE heapHeld = NULL;
DWORD WINAPI HoldTheHeapLock(void* ms)
{
    HeapLock(GetProcessHeap());
    SetEvent(heapHeld);
    Sleep(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(ms)));
    HeapUnlock(GetProcessHeap());
    return 0;
}

// Faults in callbacks that the system calls: a timer's and a window procedure's.
void CALLBACK FaultInTimer(HWND, UINT, UINT_PTR, DWORD)
{
    writeNowhere();
}
// Faults in a message that DispatchMessage hands it: a direct call.
const UINT FaultMessage = WM_APP + 2;
LRESULT CALLBACK FaultingWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == FaultMessage) {
        writeNowhere();
    }
    return DefWindowProcW(window, message, wParam, lParam);
}
// Faults while its window is being created: CreateWindowEx calls it back from the
// kernel, which is where 64-bit Windows swallows a 32-bit process's fault unless
// the process opts out.
LRESULT CALLBACK FaultAtCreationWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_CREATE) {
        writeNowhere();
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Runs messages for 10 s; a crash that the system swallowed comes back here,
// and the program then exits 8.
int PumpUntilSwallowed()
{
    PumpMessages(10000);
    fprintf(stderr, "the crash in a callback was swallowed\n");
    return 8;
}

// Another component's filter that takes every crash for itself: the process ends
// with the crash's code and nobody else hears of it.
LONG WINAPI SwallowEverything(EXCEPTION_POINTERS*)
{
    return EXCEPTION_EXECUTE_HANDLER;
}

LONG WINAPI AppFilter(EXCEPTION_POINTERS*)
{
    ExitProcess(AppFilterExitCode);
}

HWND watchedWindow = NULL;

// The application raises an exception and handles it itself, as every caught C++
// exception of an MSVC build does (its code 0xE06D7363), here through a vectored
// handler of its own that lets the raise return.
const DWORD CppExceptionCode = 0xE06D7363;
LONG WINAPI HandleCppException(EXCEPTION_POINTERS* pointers)
{
    return pointers->ExceptionRecord->ExceptionCode == CppExceptionCode ? EXCEPTION_CONTINUE_EXECUTION
                                                                        : EXCEPTION_CONTINUE_SEARCH;
}


// Outside the anonymous namespace: with internal linkage the compiler knows every
// override there is and drops the call.
struct Base {
    Base();
    virtual ~Base() {}
    virtual void Run() = 0;
};
void RunIt(Base* object)
{
    object->Run();
}
// Called through a volatile pointer, so that the compiler cannot see which object's
// Run is called (it would drop a call it can prove to be pure virtual).
void (*volatile runIt)(Base*) = RunIt;
// Calling a virtual function while the base is being constructed, when the object's
// vtable is still the base's, is the classic way to reach a pure virtual one.
Base::Base()
{
    runIt(this);
}
struct Derived : Base {
    void Run() override { std::puts("running"); }
};

// The kind's entry in `modes`, or NULL.
const DRIVER_MODE* FindMode(const DRIVER_MODE* modes, const char* kind)
{
    for (; modes->Kind != NULL; ++modes) {
        if (strcmp(modes->Kind, kind) == 0) {
            return modes;
        }
    }
    return NULL;
}

// The driver's logger (--log PATH): each line on a line of the file, at once.
void CALLBACK AppendLogLine(LPCSTR line, PVOID context)
{
    FILE* file = static_cast<FILE*>(context);
    fprintf(file, "%s\n", line);
    fflush(file);
}

// The driver's logger that uploads (--log-uploading PATH): as AppendLogLine, and
// at its first line an upload from inside it, whose result it writes after.
void CALLBACK AppendLogLineAndUpload(LPCSTR line, PVOID context)
{
    static volatile LONG uploaded = 0;
    AppendLogLine(line, context);
    if (InterlockedExchange(&uploaded, 1) == 0) {
        const DWORD accepted = MaroventUploadCrashDumps();
        const DWORD error = GetLastError();
        fprintf(static_cast<FILE*>(context), "upload from the logger: %lu %lu\n", static_cast<unsigned long>(accepted),
                static_cast<unsigned long>(error));
        fflush(static_cast<FILE*>(context));
    }
}

int main(int argc, char** argv)
{
    const char* kind = "access-violation";
    FILE* logFile = NULL;
    const char* watcher = NULL;
    const char* idsPath = NULL;
    long allocateMiB = 0;
    DWORD deepThreads = 0;
    bool endReadyWatcher = false;
    bool expectNotReady = false;
    bool appFilter = false;
    const char* eventName = NULL;
    const char* crashTimePath = NULL;
    DWORD hangThreadId = 0;
    DWORD dumpNumber = 0;
    const char* destination = NULL;
    bool guardRecord = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--watcher") == 0 && i + 1 < argc) {
            watcher = argv[++i];
        } else if (strcmp(argv[i], "--ids") == 0 && i + 1 < argc) {
            idsPath = argv[++i];
        } else if (strcmp(argv[i], "--allocate") == 0 && i + 1 < argc) {
            allocateMiB = strtol(argv[++i], NULL, 10);
        } else if (strcmp(argv[i], "--end-ready-watcher") == 0) {
            endReadyWatcher = true;
        } else if (strcmp(argv[i], "--crash-time") == 0 && i + 1 < argc) {
            crashTimePath = argv[++i];
        } else if (strcmp(argv[i], "--number") == 0 && i + 1 < argc) {
            dumpNumber = strtoul(argv[++i], NULL, 10);
        } else if (strcmp(argv[i], "--to") == 0 && i + 1 < argc) {
            destination = argv[++i];
        } else if (strcmp(argv[i], "--thread") == 0 && i + 1 < argc) {
            hangThreadId = strtoul(argv[++i], NULL, 10);
        } else if (strcmp(argv[i], "--expect-not-ready") == 0) {
            expectNotReady = true;
        } else if (strcmp(argv[i], "--app-filter") == 0) {
            appFilter = true;
        } else if (strcmp(argv[i], "--guard-record") == 0) {
            guardRecord = true;
        } else if (strcmp(argv[i], "--annotate") == 0) {
            if (!Annotate()) {
                return 30;
            }
        } else if (strcmp(argv[i], "--breadcrumb") == 0 && i + 2 < argc) {
            if (!MaroventAddCrashBreadcrumb(argv[i + 1], argv[i + 2])) {
                return 30;
            }
            i += 2;
        } else if (strcmp(argv[i], "--no-memory-over") == 0 && i + 1 < argc) {
            largestAllocation = strtoul(argv[++i], NULL, 10);
        } else if (strcmp(argv[i], "--hostile-keys") == 0) {
            // Keys that would end a quoted name or the part's header if sent as
            // they are.
            if (!MaroventSetCrashAnnotation("upload_file_minidump\"; x=\"", "quoted") ||
                !MaroventSetCrashAnnotation("line\r\nContent-Type: text/evil", "broken")) {
                return 30;
            }
        } else if (strcmp(argv[i], "--attach") == 0 && i + 2 < argc) {
            // A file of the application's, its newest BYTES to go with each dump.
            const std::string path = argv[i + 1];
            if (!MaroventAddCrashAttachment(std::wstring(path.begin(), path.end()).c_str(),
                                            strtoul(argv[i + 2], NULL, 10))) {
                fprintf(stderr, "attach %s: error %lu\n", argv[i + 1], GetLastError());
                return 30;
            }
            i += 2;
        } else if (strcmp(argv[i], "--detach") == 0 && i + 1 < argc) {
            const std::string path = argv[++i];
            if (!MaroventRemoveCrashAttachment(std::wstring(path.begin(), path.end()).c_str())) {
                fprintf(stderr, "detach %s: error %lu\n", argv[i], GetLastError());
                return 30;
            }
        } else if (strcmp(argv[i], "--comment") == 0 && i + 2 < argc) {
            // The user's words about dump NUMBER: the call's result and error on
            // standard output, a line each.
            const BOOL set = MaroventSetCrashComment(strtoul(argv[i + 1], NULL, 10), argv[i + 2]);
            printf("%d %lu\n", set, static_cast<unsigned long>(set ? 0 : GetLastError()));
            fflush(stdout);
            i += 2;
        } else if (strcmp(argv[i], "--annotation") == 0 && i + 2 < argc) {
            if (!MaroventSetCrashAnnotation(argv[i + 1], argv[i + 2])) {
                return 30;
            }
            i += 2;
        } else if (strcmp(argv[i], "--end-on-first-chance") == 0) {
            AddVectoredExceptionHandler(1, EndOnAnyException);
        } else if (strcmp(argv[i], "--overflow-handler-first") == 0) {
            // Before install: the application's handler was there first.
            AddVectoredExceptionHandler(1, CatchWorkerOverflow);
        } else if (strcmp(argv[i], "--deep-threads") == 0 && i + 1 < argc) {
            deepThreads = strtoul(argv[++i], NULL, 10);
        } else if (strcmp(argv[i], "--lock-wait") == 0 && i + 1 < argc) {
            marovent::SetHandoffLockWait(strtoul(argv[++i], NULL, 10));
        } else if (strcmp(argv[i], "--event") == 0 && i + 1 < argc) {
            eventName = argv[++i];
        } else if (strcmp(argv[i], "--handoff-wait") == 0 && i + 1 < argc) {
            marovent::SetHandoffWait(strtoul(argv[++i], NULL, 10));
        } else if (strcmp(argv[i], "--prune-pause") == 0 && i + 1 < argc) {
            marovent::SetPrunePause(strtoul(argv[++i], NULL, 10));
        } else if (strcmp(argv[i], "--consent") == 0 && i + 1 < argc) {
            if (!MaroventSetUploadConsent(strtoul(argv[++i], NULL, 10))) {
                return 30;
            }
        } else if ((strcmp(argv[i], "--upload") == 0 || strcmp(argv[i], "--upload-uncompressed") == 0 ||
                    strcmp(argv[i], "--upload-development") == 0 || strcmp(argv[i], "--upload-consented") == 0) &&
                   i + 1 < argc) {
            const DWORD flags = strcmp(argv[i], "--upload") == 0               ? 0
                                : strcmp(argv[i], "--upload-development") == 0 ? MAROVENT_UPLOAD_DEVELOPMENT
                                : strcmp(argv[i], "--upload-consented") == 0   ? MAROVENT_UPLOAD_REQUIRE_CONSENT
                                                                                : MAROVENT_UPLOAD_UNCOMPRESSED;
            std::wstring url;
            for (const char* c = argv[++i]; *c != '\0'; ++c) {
                url += static_cast<wchar_t>(static_cast<unsigned char>(*c));
            }
            if (!MaroventSetUploadServer(url.c_str(), flags)) {
                return 31;
            }
        } else if ((strcmp(argv[i], "--log") == 0 || strcmp(argv[i], "--log-uploading") == 0) && i + 1 < argc) {
            // The library's log lines, one per line of the file.
            const bool uploading = strcmp(argv[i], "--log-uploading") == 0;
            logFile = fopen(argv[++i], "a");
            if (logFile == NULL ||
                !MaroventSetLogger(uploading ? AppendLogLineAndUpload : AppendLogLine, logFile)) {
                return 32;
            }
        } else if (strcmp(argv[i], "--upload-timeouts") == 0 && i + 1 < argc) {
            marovent::SetUploadTimeouts(strtoul(argv[++i], NULL, 10));
        } else if (strcmp(argv[i], "--retention") == 0 && i + 2 < argc) {
            const DWORD mostDumps = strtoul(argv[++i], NULL, 10);
            MaroventSetDumpRetention(mostDumps, _strtoui64(argv[++i], NULL, 10));
        } else {
            kind = argv[i];
        }
    }
    // Threads whose stacks are in use far beyond what a reduced dump keeps of each,
    // waiting for good.
    HANDLE deepReady = CreateSemaphoreA(NULL, 0, MAXLONG, NULL);
    for (DWORD t = 0; t < deepThreads; ++t) {
        HANDLE thread = CreateThread(NULL, 1024 * 1024, GoDeep, deepReady, 0, NULL);
        if (thread == NULL || WaitForSingleObject(deepReady, 30000) != WAIT_OBJECT_0) {
            return 32;
        }
        CloseHandle(thread);
    }
    if (allocateMiB > 0) {
        const SIZE_T bytes = static_cast<SIZE_T>(allocateMiB) << 20;
        char* block = static_cast<char*>(VirtualAlloc(NULL, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        for (SIZE_T i = 0; block != NULL && i < bytes; i += 4096) {
            block[i] = static_cast<char>(i >> 12);
        }
    }
    if (strcmp(kind, "install-race") == 0) {
        // Two threads install at once: both must say TRUE, and one section and one
        // ready watcher be made.
        installTogether = CreateEventA(NULL, TRUE, FALSE, NULL);
        raceWatcher = watcher;
        HANDLE threads[2];
        for (int i = 0; i < 2; ++i) {
            threads[i] = CreateThread(NULL, 0, InstallNow, NULL, 0, NULL);
        }
        Sleep(100);
        SetEvent(installTogether);
        WaitForMultipleObjects(2, threads, TRUE, INFINITE);
        DWORD results[2] = {0, 0};
        for (int i = 0; i < 2; ++i) {
            GetExitCodeThread(threads[i], &results[i]);
        }
        if (results[0] != TRUE || results[1] != TRUE || !MaroventCrashHandoffReady(30000)) {
            return 10;
        }
        SayAndWait(idsPath, "installed");
    }
    // The kinds that need no install: the next start's reading of the folder,
    // the uploads a test asks for.
    DRIVER_RUN run = {kind, idsPath, destination, dumpNumber, watcher, eventName, hangThreadId, guardRecord, false};
    const DRIVER_MODE* const beforeInstall[] = {FolderModes, UploadModesBeforeInstall};
    for (const DRIVER_MODE* modes : beforeInstall) {
        if (const DRIVER_MODE* mode = FindMode(modes, kind)) {
            return mode->Run(run);
        }
    }
    const int threadsBefore = strcmp(kind, "install") == 0 ? CountOwnThreads() : 0;
    // Another instance's section, there before us, is not ours to count as left.
    HANDLE sectionBefore = OpenFileMappingA(FILE_MAP_READ, FALSE, MAROVENT_HANDOFF_MAPPING_NAME);
    const bool otherInstance = sectionBefore != NULL;
    if (sectionBefore != NULL) {
        CloseHandle(sectionBefore);
    }
    if (appFilter) {
        SetUnhandledExceptionFilter(AppFilter);
    }
    const bool installed = MaroventInstallCrashHandoff(watcher);
    if (!installed) {
        fprintf(stderr, "crash hand-off not installed\n");
    }
    if (strcmp(kind, "install") == 0) {
        HANDLE section = OpenFileMappingA(FILE_MAP_READ, FALSE, MAROVENT_HANDOFF_MAPPING_NAME);
        const bool leftSomething = (section != NULL && !otherInstance) || CountOwnThreads() != threadsBefore;
        if (section != NULL) {
            CloseHandle(section);
        }
        return installed ? 0 : leftSomething ? 2 : 1;
    }
    run.Installed = installed;
    const DRIVER_MODE* const afterInstall[] = {UploadModesAfterInstall, BreadcrumbModes, AnnotationModes,
                                               RequestModes,            UninstallModes,  InstanceModes,
                                               RetentionModes};
    for (const DRIVER_MODE* modes : afterInstall) {
        if (const DRIVER_MODE* mode = FindMode(modes, kind)) {
            return mode->Run(run);
        }
    }
    if (strcmp(kind, "ready") == 0) {
        const bool readyAtOnce = MaroventCrashHandoffReady(0) != FALSE;
        return !readyAtOnce && MaroventCrashHandoffReady(30000) ? 0 : 1;
    }
    if (expectNotReady && MaroventCrashHandoffReady(0)) {
        fprintf(stderr, "the watcher was ready already\n");
        return 4;
    }
    if (endReadyWatcher && (!MaroventCrashHandoffReady(30000) || !EndReadyWatcher())) {
        fprintf(stderr, "no ready watcher to end\n");
        return 3;
    }

    if (crashTimePath != NULL) {
        MaroventCrashHandoffReady(60000);
        FILE* crashTime = fopen(crashTimePath, "w");
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        if (crashTime != NULL) {
            fprintf(crashTime, "%lld\n", static_cast<long long>(now.QuadPart));
            fclose(crashTime);
        }
    }

    // A worker's stack overflow that the application's own handler takes (added
    // now, after install, unless --overflow-handler-first added it before): the
    // application goes on and ends with 0 (1 when the worker was not recovered).
    // With --end-on-first-chance: install raised nothing the application's first
    // handler saw (it would have ended the process with 9).
    if (strcmp(kind, "installed-quietly") == 0) {
        return installed ? 0 : 1;
    }
    if (strcmp(kind, "handled-overflow") == 0 || strcmp(kind, "handled-overflow-after") == 0) {
        if (strcmp(kind, "handled-overflow-after") == 0) {
            AddVectoredExceptionHandler(1, CatchWorkerOverflow);
        }
        HANDLE worker = CreateThread(NULL, 0, OverflowWorker, NULL, 0, NULL);
        WaitForSingleObject(worker, INFINITE);
        return overflowRecovered != 0 ? 0 : 1;
    }
    if (strcmp(kind, "access-violation") == 0 && deepThreads > 0) {
        // On a thread made after all the deep ones: the last in the dump's list.
        HANDLE crashing = CreateThread(NULL, 0, WriteNowhereOnThread, NULL, 0, NULL);
        WaitForSingleObject(crashing, INFINITE);
    } else if (strcmp(kind, "access-violation") == 0) {
        writeNowhere();
    } else if (strcmp(kind, "stack-overflow") == 0) {
        return recurse(0);
    } else if (strcmp(kind, "divide-by-zero") == 0) {
        return 100 / zero;
    } else if (strcmp(kind, "illegal-instruction") == 0) {
#ifdef _MSC_VER
        __ud2();
#else
        __asm__ volatile("ud2");
#endif
    } else if (strcmp(kind, "abort") == 0) {
        abort();
    } else if (strcmp(kind, "uncaught-exception") == 0) {
        throw std::runtime_error("nobody catches this");
    } else if (strcmp(kind, "pure-virtual") == 0) {
        Derived derived;
    } else if (strcmp(kind, "two-threads") == 0) {
        startTogether = CreateEventA(NULL, TRUE, FALSE, NULL);
        HANDLE threads[2];
        DWORD ids[2];
        for (int i = 0; i < 2; ++i) {
            threads[i] = CreateThread(NULL, 0, CrashTogether, NULL, 0, &ids[i]);
        }
        FILE* idsFile = idsPath != NULL ? fopen(idsPath, "w") : NULL;
        if (idsFile != NULL) {
            fprintf(idsFile, "%lu %lu\n", ids[0], ids[1]);
            fclose(idsFile);
        }
        Sleep(100);
        SetEvent(startTogether);
        WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    } else if (strcmp(kind, "heap-lock") == 0) {
        // Making the ready watcher needs the heap: a crash that holds its lock
        // before then leaves no way to a watcher.
        MaroventCrashHandoffReady(30000);
        crashHoldingTheHeapLock();
    } else if (strcmp(kind, "requests") == 0) {
        // Here, not beside the request tests: a debugger shows the first dump's
        // thread in DumpOnRequest, called from main (and ready-after-request's).
        FILE* ids = idsPath != NULL ? fopen(idsPath, "w") : NULL;
        for (int i = 1; i <= 2; ++i) {
            const BOOL written = dumpOnRequest();
            // Written between the dumps: the application went on.
            if (ids != NULL) {
                fprintf(ids, "request %d %d\n", i, written);
                fflush(ids);
            }
        }
        if (ids != NULL) {
            fprintf(ids, "thread %lu function %llu\n", GetCurrentThreadId(),
                    static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(&DumpOnRequest)));
            fclose(ids);
        }
        writeNowhere();
    } else if (strcmp(kind, "ready-after-request") == 0) {
        // The request used the ready watcher; the next one is made in the
        // background. Here too: a debugger reads its reduced dump.
        if (!dumpOnRequest()) {
            return 1;
        }
        return MaroventCrashHandoffReady(30000) ? 0 : 5;
    } else if (strcmp(kind, "handled-exception") == 0) {
        // Raised and handled by the application after install: no crash, no dump.
        MaroventCrashHandoffReady(30000);
        AddVectoredExceptionHandler(0, HandleCppException);
        RaiseException(CppExceptionCode, 0, 0, NULL);
        return 0;
    } else if (strcmp(kind, "fault-in-destructor") == 0) {
        shutdownWake = CreateEventA(NULL, TRUE, FALSE, NULL);
        shutdownWorker = CreateThread(NULL, 0, FaultWhenWoken, NULL, 0, NULL);
        return 0;
    } else if (strcmp(kind, "exit-during-request") == 0) {
        CloseHandle(CreateThread(NULL, 0, RequestDumpNow, NULL, 0, NULL));
        Sleep(300);
        return 0;
    } else if (strcmp(kind, "late-start") == 0) {
        // The ready watcher is gone, and a thread holds the heap's lock past the
        // start bound while a dump is requested: that start finishes late. The next
        // ready watcher is gone too when the crash comes, which needs a start of
        // its own.
        if (!MaroventCrashHandoffReady(30000) || !EndReadyWatcher()) {
            return 3;
        }
        heapHeld = CreateEventA(NULL, TRUE, FALSE, NULL);
        HANDLE holder = CreateThread(NULL, 0, HoldTheHeapLock, reinterpret_cast<void*>(20000), 0, NULL);
        WaitForSingleObject(heapHeld, INFINITE);
        if (dumpOnRequest()) {
            return 4;  // the start bound did not hold
        }
        WaitForSingleObject(holder, INFINITE);
        if (!MaroventCrashHandoffReady(60000) || !EndReadyWatcher()) {
            return 5;
        }
        writeNowhere();
    } else if (strcmp(kind, "timer-callback") == 0) {
        SetTimer(NULL, 0, 100, FaultInTimer);
        return PumpUntilSwallowed();
    } else if (strcmp(kind, "window-procedure") == 0) {
        HWND window = CreateSampleWindow(FaultingWindowProc, L"MaroventFaultingWindow", L"Faulting window");
        if (window == NULL) {
            return 5;
        }
        PostMessageW(window, FaultMessage, 0, 0);
        return PumpUntilSwallowed();
    } else if (strcmp(kind, "window-creation") == 0) {
        // Swallowed, the fault makes the creation fail.
        if (CreateSampleWindow(FaultAtCreationWindowProc, L"MaroventFaultingWindow", L"Faulting window") == NULL) {
            return 8;
        }
        return PumpUntilSwallowed();
    } else if (strcmp(kind, "replaced-filter-heap") == 0) {
        SetUnhandledExceptionFilter(SwallowEverything);
        RaiseException(0xC0000374, EXCEPTION_NONCONTINUABLE, 0, NULL);  // the heap's corruption report
    } else if (strcmp(kind, "replaced-filter-reinstall") == 0) {
        SetUnhandledExceptionFilter(SwallowEverything);
        if (!MaroventInstallCrashHandoff(watcher)) {
            return 9;
        }
        writeNowhere();
    } else if (strcmp(kind, "replaced-filter") == 0) {
        SetUnhandledExceptionFilter(SwallowEverything);
        writeNowhere();
    } else if (strcmp(kind, "two-aborts") == 0) {
        HANDLE threads[2];
        threads[0] = CreateThread(NULL, 0, AbortAfter, reinterpret_cast<void*>(0), 0, NULL);
        threads[1] = CreateThread(NULL, 0, AbortAfter, reinterpret_cast<void*>(100), 0, NULL);
        WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    } else if (strcmp(kind, "fault-at-exit") == 0) {
        CloseHandle(CreateThread(NULL, 0, FaultNow, NULL, 0, NULL));
        Sleep(1000);
        return 0;
    } else if (strcmp(kind, "worker-stack-overflow") == 0) {
        HANDLE worker = CreateThread(NULL, 0, OverflowTheStack, const_cast<char*>(idsPath), 0, NULL);
        WaitForSingleObject(worker, INFINITE);
    } else if (strcmp(kind, "broken-handoff") == 0) {
        if (!BreakHandoffView()) {
            fprintf(stderr, "no hand-off view found\n");
            return 3;
        }
        abort();
    } else if (strcmp(kind, "exit") == 0) {
        return 0;
    } else if (strcmp(kind, "exit-process") == 0) {
        ExitProcess(0);
    } else if (strcmp(kind, "wait") == 0) {
        Sleep(INFINITE);
    } else {
        fprintf(stderr, "unknown crash kind %s\n", kind);
        return 2;
    }
    return 0;
}

void* operator new(size_t bytes)
{
    return Allocate(bytes);
}

void* operator new[](size_t bytes)
{
    return Allocate(bytes);
}

void operator delete(void* memory) noexcept
{
    free(memory);
}

void operator delete[](void* memory) noexcept
{
    free(memory);
}

void operator delete(void* memory, size_t) noexcept
{
    free(memory);
}

void operator delete[](void* memory, size_t) noexcept
{
    free(memory);
}
