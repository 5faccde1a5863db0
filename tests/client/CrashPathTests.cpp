// The crash path in a real application (HandoffDriver.exe): each kind of crash
// reaches the real watcher and becomes one dump; failing and late watchers.

#include "../ClientTestSupport.h"

TEST_F(ClientTest, EveryKindOfCrashBecomesADump)
{
    const bool emulated = IsX86Emulated();
    struct {
        const char* kind;
        DWORD code;
        DWORD emulatedCode;
    } cases[] = {
        {"access-violation", EXCEPTION_ACCESS_VIOLATION, EXCEPTION_ILLEGAL_INSTRUCTION},
        {"stack-overflow", EXCEPTION_STACK_OVERFLOW, EXCEPTION_ILLEGAL_INSTRUCTION},
        {"divide-by-zero", EXCEPTION_INT_DIVIDE_BY_ZERO, EXCEPTION_FLT_INVALID_OPERATION},
        {"illegal-instruction", EXCEPTION_ILLEGAL_INSTRUCTION, EXCEPTION_ILLEGAL_INSTRUCTION},
        {"abort", MAROVENT_EXCEPTION_ABORT, MAROVENT_EXCEPTION_ABORT},
        {"uncaught-exception", MAROVENT_EXCEPTION_TERMINATE, MAROVENT_EXCEPTION_TERMINATE},
        {"pure-virtual", MAROVENT_EXCEPTION_PURE_VIRTUAL, MAROVENT_EXCEPTION_PURE_VIRTUAL},
        // A crash inside the allocator: the crashing thread holds the heap's lock
        // for good, and nothing after the crash may need it.
        {"heap-lock", EXCEPTION_ACCESS_VIOLATION, EXCEPTION_ILLEGAL_INSTRUCTION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        ExpectOneCrashDump(c.kind, emulated ? c.emulatedCode : c.code);
    }
}

// Both threads fault at once; only one may hand off, and the record must be that
// one thread's, whole: the dump names one of the two, and the crash context is
// that thread's own (its stack pointer lies in that thread's stack).
// A stack overflow that the application's own vectored handler takes stays the
// application's, whether that handler came before install or after: its worker
// recovers, the application ends as it chooses, and no dump is written. (One
// that nobody takes is in the table of crashes: its code and one dump.) Install
// itself raises no exception that such a handler would see.
TEST_F(ClientTest, AnOverflowTheApplicationHandlesStaysItsOwn)
{
    // Install raises nothing in the application: one whose first handler ends
    // it on any first-chance exception lives on.
    EXPECT_EQ(0u, RunProgram(Driver("--end-on-first-chance installed-quietly"), 60000))
        << "install raised an exception the application saw";
#ifndef _WIN64
    if (IsX86Emulated()) {
        GTEST_SKIP() << "under qemu's emulator a stack overflow reaches Wine as another fault";
    }
#endif
    const struct {
        const char* what;
        const char* arguments;
    } cases[] = {
        {"its handler added before install", "--overflow-handler-first handled-overflow"},
        {"its handler added after install", "handled-overflow-after"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveFolder(dumpFolder_);
        EXPECT_EQ(0u, RunProgram(Driver(c.arguments), 120000)) << "the application did not keep its overflow";
        EXPECT_FALSE(FileExists(DumpName(1))) << "a dump of an overflow the application handled";
    }
}

TEST_F(ClientTest, TwoThreadsCrashingTogetherMakeOneDump)
{
    const std::string idsPath = GetProgramFolder() + "\\two-threads.ids";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        RemoveFolder(dumpFolder_);
        DeleteFileA(idsPath.c_str());
        const DWORD exitCode = RunProgram(Driver("two-threads --ids \"" + idsPath + "\""), 120000);
        EXPECT_EQ(IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION, exitCode);
        ASSERT_TRUE(FileExists(DumpName(1)));
        EXPECT_FALSE(FileExists(DumpName(2)));
        EXPECT_TRUE(ReadCrash(DumpName(1)).InstructionInDriver);

        unsigned long ids[2] = {0, 0};
        FILE* file = fopen(idsPath.c_str(), "r");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(2, fscanf(file, "%lu %lu", &ids[0], &ids[1]));
        fclose(file);

        DUMP_VIEW dump;
        ASSERT_TRUE(OpenDump(DumpName(1), &dump));
        const char* base = static_cast<const char*>(dump.Base);
        const MINIDUMP_EXCEPTION_STREAM* exception =
            static_cast<const MINIDUMP_EXCEPTION_STREAM*>(ReadStream(dump, ExceptionStream));
        const MINIDUMP_THREAD_LIST* threads =
            static_cast<const MINIDUMP_THREAD_LIST*>(ReadStream(dump, ThreadListStream));
        ASSERT_NE(exception, nullptr);
        ASSERT_NE(threads, nullptr);
        EXPECT_TRUE(exception->ThreadId == ids[0] || exception->ThreadId == ids[1]) << exception->ThreadId;
        const CONTEXT* context = reinterpret_cast<const CONTEXT*>(base + exception->ThreadContext.Rva);
        EXPECT_EQ(exception->ExceptionRecord.ExceptionAddress, GetInstructionPointer(*context));
        for (ULONG32 i = 0; i < threads->NumberOfThreads; ++i) {
            const MINIDUMP_THREAD& thread = threads->Threads[i];
            const ULONG64 stackStart = thread.Stack.StartOfMemoryRange;
            const bool onItsStack = GetStackPointer(*context) >= stackStart && GetStackPointer(*context) < stackStart + thread.Stack.Memory.DataSize;
            EXPECT_EQ(thread.ThreadId == exception->ThreadId, onItsStack) << "thread " << thread.ThreadId;
        }
        CloseDump(&dump);
    }
}

// Whatever happens around a crash, it gets its dump and the application its code:
// the ready watcher ended from outside before the crash (one is started at the
// crash instead), a second abort() on another thread, main returning while a
// worker's crash is handed off (the process must not end with 0, nor take the
// watcher with it), a stack overflow on a worker with the default stack.
TEST_F(ClientTest, NothingAroundACrashCostsItsDump)
{
    const bool emulated = IsX86Emulated();
    const std::string idsPath = GetProgramFolder() + "\\worker.ids";
    // A row whose process goes on after its dump (a request) exits 0; every other
    // one exits with its crash's code.
    struct {
        const char* what;
        std::string arguments;
        DWORD code;
        DWORD emulatedCode;
        ULONGLONG leastDumpBytes;
        bool exitsNormally;
    } cases[] = {
        {"ready watcher ended before the crash", "access-violation --end-ready-watcher", EXCEPTION_ACCESS_VIOLATION,
         EXCEPTION_ILLEGAL_INSTRUCTION, 0, false},
        {"two threads abort 100 ms apart", "two-aborts", MAROVENT_EXCEPTION_ABORT, MAROVENT_EXCEPTION_ABORT, 0, false},
        {"a worker faults while main returns", "fault-at-exit --allocate 64", EXCEPTION_ACCESS_VIOLATION,
         EXCEPTION_ILLEGAL_INSTRUCTION, 64ULL << 20, false},
        {"a worker faults while a global's destructor runs at exit", "fault-in-destructor",
         EXCEPTION_ACCESS_VIOLATION, EXCEPTION_ILLEGAL_INSTRUCTION, 0, false},
        {"main returns 300 ms after a worker asked for a dump", "exit-during-request --allocate 64",
         MAROVENT_EXCEPTION_REQUESTED, MAROVENT_EXCEPTION_REQUESTED, 64ULL << 20, true},
        // Must stay last: its dump is read below.
        {"stack overflow on a worker", "worker-stack-overflow --ids \"" + idsPath + "\"", EXCEPTION_STACK_OVERFLOW,
         EXCEPTION_ILLEGAL_INSTRUCTION, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const DWORD code = emulated ? c.emulatedCode : c.code;
        RemoveFolder(dumpFolder_);
        EXPECT_EQ(c.exitsNormally ? 0 : code, RunProgram(Driver(c.arguments), 120000));
        ExpectOnlyDumpOf(code, c.leastDumpBytes);
    }

    // The overflowing worker was made after install and got the crash's stack room
    // all the same; the dump names it.
    unsigned long workerId = 0;
    unsigned long guarantee = 0;
    FILE* ids = fopen(idsPath.c_str(), "r");
    ASSERT_NE(ids, nullptr);
    ASSERT_EQ(2, fscanf(ids, "%lu %lu", &workerId, &guarantee));
    fclose(ids);
    EXPECT_EQ(16u * 1024, guarantee);
    DUMP_VIEW dump;
    ASSERT_TRUE(OpenDump(DumpName(1), &dump));
    const MINIDUMP_EXCEPTION_STREAM* exception =
        static_cast<const MINIDUMP_EXCEPTION_STREAM*>(ReadStream(dump, ExceptionStream));
    ASSERT_NE(exception, nullptr);
    EXPECT_EQ(workerId, exception->ThreadId);
    CloseDump(&dump);
    DeleteFileA(idsPath.c_str());
}

// Crashes that the system keeps from the process's own filter unless told: a
// fault in a timer callback or a window procedure (swallowed, and the application
// goes on corrupted; the timer's only on Windows, see below), the heap's corruption report (which skips the filter where
// the heap terminates on corruption, reached through a vectored handler), and a
// filter that another component put in place of ours after install (taken back by
// a second install). Without that second install the other filter takes the crash:
// the process ends with its code and no dump, which is what the README tells
// applications to call install again for.
TEST_F(ClientTest, CrashesTheSystemWouldHideAreDumped)
{
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    struct {
        const char* kind;
        DWORD code;
        bool dumped;
        bool inDriver;
    } cases[] = {
        {"timer-callback", fault, true, true},
        // A fault in a message handler, called by DispatchMessage: a crash like
        // any other.
        {"window-procedure", fault, true, true},
        // A fault while the window is created, in a window procedure called back
        // from the kernel: what 64-bit Windows swallows for a 32-bit process unless
        // it opts out, which install does. Only 64-bit Windows shows it (see below).
        {"window-creation", fault, true, true},
        // Raised by RaiseException, as the heap raises it: the instruction is the system's.
        {"replaced-filter-heap", 0xC0000374, true, false},
        {"replaced-filter-reinstall", fault, true, true},
        {"replaced-filter", fault, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // Wine swallows a timer callback's fault, and one in a window procedure
        // called back from the kernel, whatever the process asks (it refuses the
        // timer's setting as an invalid parameter, and its callback dispatcher
        // ignores every exception): only Windows shows that these rows' calls are
        // heard.
        if (IsRunningUnderWine() &&
            (strcmp(c.kind, "timer-callback") == 0 || strcmp(c.kind, "window-creation") == 0)) {
            continue;
        }
        RemoveFolder(dumpFolder_);
        EXPECT_EQ(c.code, RunProgram(Driver(c.kind), 120000));
        if (c.dumped) {
            ExpectOnlyDumpOf(c.code, 0, c.inDriver);
        } else {
            EXPECT_FALSE(FileExists(DumpName(1)));
        }
    }
}

// An exit code never tells a crash as a clean exit, nor an exception that the
// application handled itself as a crash: a crash claimed by a thread that stopped
// right after its claim (before storing its code) still ends the process with a
// crash's code, whether a worker faults then (its own code) or the process exits
// (the system's code for a fatal application exit); an exception that the
// application raises and handles after install (every caught C++ exception of an
// MSVC build raises 0xE06D7363) is no crash: no dump, and the application goes on.
TEST_F(ClientTest, ExitCodesTellTheTruth)
{
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const DWORD FatalAppExitCode = 0x40000015;
    struct {
        const char* kind;
        DWORD exitCode;
    } cases[] = {
        {"claimer-stopped", fault},
        {"claimer-stopped-exit", FatalAppExitCode},
        {"handled-exception", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        RemoveFolder(dumpFolder_);
        EXPECT_EQ(c.exitCode, RunProgram(Driver(c.kind), 60000));
        EXPECT_FALSE(FileExists(DumpName(1)));
    }
}

// A start that outlasts its bound (a thread holds the heap's lock for 20 s while a
// dump is requested and the ready watcher is gone) is never handed to a later
// request: the crash that follows, its ready watcher gone as well, gets a start of
// its own and its dump. The late start was ended before it ran: the only dump is
// the crash's.
TEST_F(ClientTest, ALateStartNeverTakesTheNextCrashsPlace)
{
    const DWORD crashCode = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    EXPECT_EQ(crashCode, RunProgram(Driver("late-start"), 180000));
    ExpectOnlyDumpOf(crashCode);
}

// Another watcher holds the single-instance mutex for a few seconds around the
// crash (a dump of another session's crash in progress): the application's
// watchers are refused meanwhile, and the dump is written once it is released.
TEST_F(ClientTest, ACrashBesideAnotherWatcherIsDumpedWhenThatOneIsDone)
{
    HANDLE mutex = CreateMutexA(NULL, FALSE, WatcherMutexName);
    ASSERT_NE(mutex, nullptr);
    PROCESS_INFORMATION driver;
    ASSERT_TRUE(StartProgram(Driver("abort"), &driver));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(driver.hProcess, 5000))
        << "the application gave its crash up while another watcher ran";
    EXPECT_FALSE(FileExists(DumpName(1)));
    CloseHandle(mutex);
    EXPECT_EQ(MAROVENT_EXCEPTION_ABORT, WaitForExitCode(&driver, 120000));
    ExpectOnlyDumpOf(MAROVENT_EXCEPTION_ABORT);
}

// A fault inside the hand-off itself (the section made read-only under the
// library's feet) ends the application at once with the first crash's code, not
// after the hand-off's bounds.
TEST_F(ClientTest, AFaultInTheHandoffEndsTheApplicationAtOnce)
{
    // Against an install's own run: waiting for the hand-off's bounds would take
    // a watcher's start (15 s) or minutes more.
    DWORD code = 0;
    const DWORD installMs = TimeProgram(Driver("install"), 60000, &code);
    EXPECT_EQ(0u, code);
    const DWORD started = GetTickCount();
    EXPECT_EQ(MAROVENT_EXCEPTION_ABORT, RunProgram(Driver("broken-handoff"), 240000));
    EXPECT_LT(GetTickCount() - started, BoundBeside(installMs, marovent::WatcherStartTimeoutMs / 2))
        << "an install took " << installMs << " ms";
    EXPECT_FALSE(FileExists(DumpName(1)));
}

// A watcher that fails on the crash (it ends with a code of its own) is replaced
// once, since the next may work; a second failure ends the hand-off, since one
// that fails on this crash would fail again. A ready watcher ended before the
// crash is no failure: the started one that replaces it gets the same one retry.
TEST_F(ClientTest, AFailingWatcherIsReplacedOnce)
{
    const std::string log = GetProgramFolder() + "\\watcher-starts.log";
    const std::string watcher = " --watcher \"" + GetProgramFolder() + "\\CountingWatcher.exe\"";
    ASSERT_TRUE(SetEnvironmentVariableA("MAROVENT_TEST_WATCHER_LOG", log.c_str()));
    const DWORD crashCode = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const char* cases[] = {"access-violation", "access-violation --end-ready-watcher"};
    for (const char* arguments : cases) {
        SCOPED_TRACE(arguments);
        DeleteFileA(log.c_str());
        EXPECT_EQ(crashCode, RunProgram(Driver(arguments + watcher), 120000));
        EXPECT_EQ(2u, ReadLines(log).size()) << ReadWholeFile(log);
        EXPECT_FALSE(FileExists(DumpName(1)));
    }
    SetEnvironmentVariableA("MAROVENT_TEST_WATCHER_LOG", NULL);
    DeleteFileA(log.c_str());
}

// A watcher that hangs past the hand-off's bound (shortened here to 8 s) is
// ended before the hand-off lets go: left running, it could read the next
// instance's record. The request says FALSE, and no watcher it started runs on.
TEST_F(ClientTest, AFailingWatcherThatHangsIsEndedWhenGivenUp)
{
    const std::string log = OwnFile("hanging-watcher.log");
    const std::string idsPath = OwnFile("hanging-watcher.ids");
    const std::string watcher = " --watcher \"" + GetProgramFolder() + "\\CountingWatcher.exe\"";
    DeleteFileA(log.c_str());
    DeleteFileA(idsPath.c_str());
    ASSERT_TRUE(SetEnvironmentVariableA("MAROVENT_TEST_WATCHER_LOG", log.c_str()));
    ASSERT_TRUE(SetEnvironmentVariableA("MAROVENT_TEST_WATCHER_HANG", "1"));
    PROCESS_INFORMATION driver;
    const bool started =
        StartProgram(Driver("request-then-wait --handoff-wait 8000 --ids \"" + idsPath + "\"" + watcher), &driver);
    SetEnvironmentVariableA("MAROVENT_TEST_WATCHER_HANG", NULL);
    SetEnvironmentVariableA("MAROVENT_TEST_WATCHER_LOG", NULL);
    ASSERT_TRUE(started);
    for (int i = 0; i < 600 && ReadLines(idsPath).empty(); ++i) {
        Sleep(100);
    }
    EXPECT_EQ(std::vector<std::string>(1, "not written"), ReadLines(idsPath));
    const std::vector<std::string> starts = ReadLines(log);
    EXPECT_FALSE(starts.empty()) << "no watcher ran";
    for (const std::string& start : starts) {
        const DWORD id = strtoul(start.substr(start.find(' ') + 1).c_str(), NULL, 10);
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
        EXPECT_TRUE(process == NULL || WaitForSingleObject(process, 0) == WAIT_OBJECT_0)
            << "the watcher given up on still runs: " << start;
        if (process != NULL) {
            CloseHandle(process);
        }
    }
    TerminateProcess(driver.hProcess, 9);
    WaitForExitCode(&driver, 60000);
    DeleteFileA(log.c_str());
    DeleteFileA(idsPath.c_str());
}
