// The crash hand-off library in a real application (HandoffDriver.exe): each kind of
// crash reaches the real watcher and becomes a dump.

#include "../client/MaroventCrashHandoff.h"
#include "../client/HandoffInternal.h"
#include "../handoff/AnnotationBlock.h"
#include "../dump/DumpNaming.h"
#include "../platform/Ownership.h"
#include "TestSupport.h"

#include <tlhelp32.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Under qemu's x86 emulator, Wine cannot tell which processor fault it got and
// reports a fault as an illegal instruction (a division by zero as an invalid
// floating-point operation). The dump then carries that code, and so does the
// process's exit.
bool IsX86Emulated()
{
#ifdef _WIN64
    return false;  // 64-bit code runs natively wherever Wine runs
#else
    const char* flag = getenv("MAROVENT_TEST_EMULATED_X86");
    return flag != NULL && flag[0] == '1';
#endif
}

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dumpFolder_ = GetDumpFolderPath();
        RemoveFolder(dumpFolder_);
    }
    std::string DumpName(int number) const { return DumpFileName(dumpFolder_, number); }
    // Dumps 1 to 4: the driver's crash, requested and hang dumps (its arguments
    // followed by `arguments`), and a dump of another program.
    void MakeFourDumps(const std::string& arguments);
    // A file of this test's own next to the programs: the parts of the suite run
    // side by side, each in a prefix of its own but all beside the same programs.
    static std::string OwnFile(const std::string& name)
    {
        return GetProgramFolder() + "\\" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
               name;
    }
    // Runs the driver with `arguments` into an empty dump folder: it must end with
    // `code` and leave one complete dump of that crash.
    void ExpectOneCrashDump(const std::string& arguments, DWORD code, ULONGLONG leastDumpBytes = 0);
    // The dump folder holds one dump, of a crash with `code` in the driver.
    // `inDriver`: the crash's instruction lies in the driver (false for a code that
    // the system raises for it, such as the heap's corruption report).
    void ExpectOnlyDumpOf(DWORD code, ULONGLONG leastDumpBytes = 0, bool inDriver = true);
    static std::string Driver(const std::string& arguments)
    {
        return "\"" + GetProgramFolder() + "\\HandoffDriver.exe\" " + arguments;
    }
    std::string dumpFolder_;
};

// The dump's exception and where its context stopped.
struct CRASH_FACTS {
    bool Found;
    ULONG32 Code;
    bool ThreadListed;
    bool InstructionInDriver;
};

CRASH_FACTS ReadCrash(const std::string& path)
{
    CRASH_FACTS facts = {false, 0, false, false};
    DUMP_VIEW dump;
    if (!OpenDump(path, &dump)) {
        return facts;
    }
    const char* base = static_cast<const char*>(dump.Base);
    const MINIDUMP_EXCEPTION_STREAM* exception =
        static_cast<const MINIDUMP_EXCEPTION_STREAM*>(ReadStream(dump, ExceptionStream));
    const MINIDUMP_THREAD_LIST* threads = static_cast<const MINIDUMP_THREAD_LIST*>(ReadStream(dump, ThreadListStream));
    const MINIDUMP_MODULE_LIST* modules = static_cast<const MINIDUMP_MODULE_LIST*>(ReadStream(dump, ModuleListStream));
    const std::vector<std::string> names = GetModuleNames(dump);
    // A full-memory dump without its memory list is one whose watcher was ended
    // part-way: no dump.
    if (exception != NULL && threads != NULL && modules != NULL && ReadStream(dump, Memory64ListStream) != NULL) {
        facts.Found = true;
        facts.Code = exception->ExceptionRecord.ExceptionCode;
        for (ULONG32 i = 0; i < threads->NumberOfThreads; ++i) {
            facts.ThreadListed = facts.ThreadListed || threads->Threads[i].ThreadId == exception->ThreadId;
        }
        const CONTEXT* context = reinterpret_cast<const CONTEXT*>(base + exception->ThreadContext.Rva);
        for (ULONG32 i = 0; i < modules->NumberOfModules && i < names.size(); ++i) {
            const MINIDUMP_MODULE& module = modules->Modules[i];
            if (names[i] == "handoffdriver.exe" && GetInstructionPointer(*context) >= module.BaseOfImage &&
                GetInstructionPointer(*context) < module.BaseOfImage + module.SizeOfImage) {
                facts.InstructionInDriver = true;
            }
        }
    }
    CloseDump(&dump);
    return facts;
}

// What the run time's abort() exits with when nobody handles SIGABRT.
const DWORD RunTimeAbortExitCode = 3;

const char WatcherMutexName[] = "Global\\76465n0-1rjtd9E1-48cf-Bgdr6858-ethefhjhr5w56____";

std::wstring Widen(const std::string& text)
{
    std::wstring wide(text.size(), L'\0');
    const int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), &wide[0],
                                           static_cast<int>(wide.size()));
    wide.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return wide;
}

void ClientTest::MakeFourDumps(const std::string& arguments)
{
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const std::string idsPath = OwnFile("hang.ids");
    EXPECT_EQ(fault, RunProgram(Driver("access-violation" + arguments), 120000));
    EXPECT_EQ(0u, RunProgram(Driver("ready-after-request" + arguments), 120000));
    EXPECT_EQ(0u, RunProgram(Driver("hang --ids \"" + idsPath + "\"" + arguments), 180000));
    DeleteFileA(idsPath.c_str());
    STAND_IN standIn;
    ASSERT_TRUE(StartStandIn("normal", &standIn));
    EXPECT_EQ(0u, RunProgram("\"" + GetProgramFolder() + "\\" TEST_WATCHER_NAME "\"", 120000));
    StopStandIn(&standIn);
    for (int number = 1; number <= 4; ++number) {
        ASSERT_TRUE(FileExists(DumpName(number))) << number;
    }
}

void ClientTest::ExpectOneCrashDump(const std::string& arguments, DWORD code, ULONGLONG leastDumpBytes)
{
    RemoveFolder(dumpFolder_);
    EXPECT_EQ(code, RunProgram(Driver(arguments), 120000));
    ExpectOnlyDumpOf(code, leastDumpBytes);
}

void ClientTest::ExpectOnlyDumpOf(DWORD code, ULONGLONG leastDumpBytes, bool inDriver)
{
    ASSERT_TRUE(FileExists(DumpName(1)));
    EXPECT_FALSE(FileExists(DumpName(2)));
    EXPECT_GE(ReadWholeFile(DumpName(1)).size(), leastDumpBytes);
    const CRASH_FACTS facts = ReadCrash(DumpName(1));
    ASSERT_TRUE(facts.Found);
    EXPECT_EQ(code, facts.Code);
    EXPECT_TRUE(facts.ThreadListed);
    EXPECT_EQ(inDriver, facts.InstructionInDriver);
}

// Waits for a started program to end and closes its handles; its exit code, or
// 0xDEADDEAD when it did not end in time.
DWORD WaitForExitCode(PROCESS_INFORMATION* program, DWORD timeoutMs)
{
    DWORD exitCode = 0xDEADDEAD;
    if (WaitForSingleObject(program->hProcess, timeoutMs) == WAIT_OBJECT_0) {
        GetExitCodeProcess(program->hProcess, &exitCode);
    }
    CloseHandle(program->hThread);
    CloseHandle(program->hProcess);
    return exitCode;
}

// Running watcher processes, all of them or only the children of `parentId`.
int CountWatchers(DWORD parentId = 0)
{
    int count = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return -1;
    }
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        if (lstrcmpiA(entry.szExeFile, TEST_WATCHER_NAME) == 0 &&
            (parentId == 0 || entry.th32ParentProcessID == parentId)) {
            ++count;
        }
    }
    CloseHandle(snapshot);
    return count;
}

// Polls for up to 20 s until `count` watchers (of `parentId`) run; the final count.
int WaitForWatcherCount(int count, DWORD parentId = 0)
{
    int now = CountWatchers(parentId);
    for (int i = 0; i < 200 && now != count; ++i) {
        Sleep(100);
        now = CountWatchers(parentId);
    }
    return now;
}

// The real watcher copied to `path` with `patch` applied to its PE headers.
bool CopyWatcherPatched(const std::string& path, void (*patch)(IMAGE_NT_HEADERS32* headers))
{
    std::string image = ReadWholeFile(GetProgramFolder() + "\\" TEST_WATCHER_NAME);
    if (image.size() < sizeof(IMAGE_DOS_HEADER)) {
        return false;
    }
    const IMAGE_DOS_HEADER* stub = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
    if (stub->e_lfanew <= 0 || static_cast<size_t>(stub->e_lfanew) + sizeof(IMAGE_NT_HEADERS32) > image.size()) {
        return false;
    }
    patch(reinterpret_cast<IMAGE_NT_HEADERS32*>(&image[static_cast<size_t>(stub->e_lfanew)]));
    FILE* file = fopen(path.c_str(), "wb");
    if (file == NULL) {
        return false;
    }
    const bool written = fwrite(image.data(), 1, image.size(), file) == image.size();
    return fclose(file) == 0 && written;
}
void MarkAsDll(IMAGE_NT_HEADERS32* headers)
{
    headers->FileHeader.Characteristics |= IMAGE_FILE_DLL;
}
void SpoilSignature(IMAGE_NT_HEADERS32* headers)
{
    headers->Signature = 0x00005850;  // "PX\0\0"
}
// The machine field alone says another architecture (the rest stays this one's).
void MarkForOtherMachine(IMAGE_NT_HEADERS32* headers)
{
    headers->FileHeader.Machine = headers->FileHeader.Machine == IMAGE_FILE_MACHINE_AMD64 ? IMAGE_FILE_MACHINE_I386
                                                                                          : IMAGE_FILE_MACHINE_AMD64;
}

std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::string text = ReadWholeFile(path);
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        // The driver writes in text mode: "\r\n".
        const size_t length = end > start && text[end - 1] == '\r' ? end - 1 - start : end - start;
        lines.push_back(text.substr(start, length));
        start = end + 1;
    }
    return lines;
}

}  // namespace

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

// Install says false when no watcher can ever be started, and leaves nothing
// behind: no section, no thread. The application then crashes as it would without
// the call: the run time's own abort, no dump.
TEST_F(ClientTest, InstallSaysWhetherAWatcherCanBeStarted)
{
    const std::string notAProgram = GetProgramFolder() + "\\not-a-program.exe";
    FILE* file = fopen(notAProgram.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs("this is no program", file);
    fclose(file);
    // Copies of the real watcher with one header field spoiled: each is refused
    // for that field alone.
    const std::string markedDll = GetProgramFolder() + "\\watcher-marked-dll.exe";
    const std::string badSignature = GetProgramFolder() + "\\watcher-bad-signature.exe";
    ASSERT_TRUE(CopyWatcherPatched(markedDll, MarkAsDll));
    ASSERT_TRUE(CopyWatcherPatched(badSignature, SpoilSignature));
    const std::string otherMachine = GetProgramFolder() + "\\watcher-other-machine.exe";
    ASSERT_TRUE(CopyWatcherPatched(otherMachine, MarkForOtherMachine));
    // The other architecture's real watcher, where the build has it: a 32-bit
    // application must never start the 64-bit watcher, nor the reverse.
    const char* otherWatcher = getenv("MAROVENT_TEST_OTHER_WATCHER");
    struct {
        const char* what;
        std::string watcher;
        DWORD installExit;
    } cases[] = {
        {"the other architecture's watcher", otherWatcher != NULL ? otherWatcher : otherMachine, 1},
        {"the watcher's image marked for the other machine", otherMachine, 1},
        {"the watcher", GetProgramFolder() + "\\" TEST_WATCHER_NAME, 0},
        {"a missing file", GetProgramFolder() + "\\no-such-folder\\" TEST_WATCHER_NAME, 1},
        {"a text file", notAProgram, 1},
        {"a folder", GetProgramFolder(), 1},
        {"the watcher's image marked as a DLL", markedDll, 1},
        {"the watcher with a wrong PE signature", badSignature, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string watcher = " --watcher \"" + c.watcher + "\"";
        const DWORD installing = GetTickCount();
        EXPECT_EQ(c.installExit, RunProgram(Driver("install" + watcher), 60000));
        const DWORD installMs = GetTickCount() - installing;
        if (c.installExit != 0) {
            // Against the refused install's own run, just before: an abort that
            // waited for a watcher to start would take that start's bound more.
            const DWORD started = GetTickCount();
            EXPECT_EQ(RunTimeAbortExitCode, RunProgram(Driver("abort" + watcher), 60000));
            EXPECT_LT(GetTickCount() - started, installMs + marovent::WatcherStartTimeoutMs / 2)
                << "the refused install took " << installMs << " ms";
            EXPECT_FALSE(FileExists(dumpFolder_));
        }
    }
    EXPECT_EQ(0, WaitForWatcherCount(0));
    DeleteFileA(notAProgram.c_str());
    DeleteFileA(markedDll.c_str());
    DeleteFileA(badSignature.c_str());
    DeleteFileA(otherMachine.c_str());

    // A second instance in the same session shares the first one's section: its
    // install says TRUE too.
    PROCESS_INFORMATION first;
    ASSERT_TRUE(StartProgram(Driver("wait"), &first));
    EXPECT_EQ(1, WaitForWatcherCount(1, first.dwProcessId)) << "the first instance never installed";
    EXPECT_EQ(0u, RunProgram(Driver("install"), 60000)) << "a second instance could not install beside the first";
    TerminateProcess(first.hProcess, 9);
    WaitForExitCode(&first, 60000);
    EXPECT_EQ(0, WaitForWatcherCount(0));
}

// Install does not wait for the watcher: it returns before the ready watcher is
// made, which follows in the background, and a crash before it is ready waits for
// it and gets its dump.
TEST_F(ClientTest, InstallReturnsBeforeTheWatcherIsReady)
{
    EXPECT_EQ(0u, RunProgram(Driver("ready"), 60000));
    ExpectOneCrashDump("access-violation --expect-not-ready",
                       IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION);
    ExpectOneCrashDump("abort --expect-not-ready", MAROVENT_EXCEPTION_ABORT);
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

// The application installed in a folder whose name the ANSI code page cannot
// spell (a per-user install under a user name in another script).
TEST_F(ClientTest, AnInstallFolderOutsideTheAnsiCodePageGetsItsDumps)
{
    const std::wstring folder = Widen(GetProgramFolder()) + L"\\\u0416\u0435\u043d\u044f \u4e2d\u6587";
    BOOL unspellable = FALSE;
    ASSERT_GT(WideCharToMultiByte(CP_ACP, 0, folder.c_str(), -1, NULL, 0, NULL, &unspellable), 0);
    ASSERT_TRUE(unspellable) << "the ANSI code page spells the folder's name: this test would prove nothing";
    const wchar_t* programs[] = {L"HandoffDriver.exe", MAROVENT_WATCHER_FILE_NAME};
    CreateDirectoryW(folder.c_str(), NULL);
    for (const wchar_t* program : programs) {
        ASSERT_TRUE(CopyFileW((Widen(GetProgramFolder()) + L"\\" + program).c_str(), (folder + L"\\" + program).c_str(),
                              FALSE));
    }

    std::wstring commandLine = L"\"" + folder + L"\\HandoffDriver.exe\" abort";
    STARTUPINFOW startup;
    memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION driver;
    ASSERT_TRUE(CreateProcessW(NULL, &commandLine[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &driver));
    EXPECT_EQ(MAROVENT_EXCEPTION_ABORT, WaitForExitCode(&driver, 120000));
    ExpectOnlyDumpOf(MAROVENT_EXCEPTION_ABORT);

    for (const wchar_t* program : programs) {
        DeleteFileW((folder + L"\\" + program).c_str());
    }
    RemoveDirectoryW(folder.c_str());
}

// A fault inside the hand-off itself (the section made read-only under the
// library's feet) ends the application at once with the first crash's code, not
// after the hand-off's bounds.
TEST_F(ClientTest, AFaultInTheHandoffEndsTheApplicationAtOnce)
{
    // Waiting for the hand-off's bounds would take minutes.
    const DWORD started = GetTickCount();
    EXPECT_EQ(MAROVENT_EXCEPTION_ABORT, RunProgram(Driver("broken-handoff"), 240000));
    EXPECT_LT(GetTickCount() - started, 120000u);
    EXPECT_FALSE(FileExists(DumpName(1)));
}

// The watcher is made ready (suspended) at install. One that is never needed goes
// away with the application, whether it exits or is ended from outside, and it
// holds nothing meanwhile: another watcher still runs beside it.
TEST_F(ClientTest, NoWatcherOutlivesTheApplication)
{
    ASSERT_EQ(0, WaitForWatcherCount(0));
    // Right after install the watcher is still being made: an exit then, through
    // the run time or straight through ExitProcess, must not leave it behind. Their
    // exit codes are not looked at: under qemu, a Wine process that ends while
    // another of its threads is inside CreateProcess sometimes faults in the
    // emulator on its way out (a program without this library does the same).
    for (int round = 0; round < 3; ++round) {
        RunProgram(Driver("exit"), 60000);
        RunProgram(Driver("exit-process"), 60000);
    }
    EXPECT_EQ(0, WaitForWatcherCount(0)) << "after a normal exit";

    PROCESS_INFORMATION driver;
    ASSERT_TRUE(StartProgram(Driver("wait"), &driver));
    EXPECT_EQ(1, WaitForWatcherCount(1, driver.dwProcessId)) << "no ready watcher while the application runs";
    const std::string watcher = "\"" + GetProgramFolder() + "\\" TEST_WATCHER_NAME "\"";
    EXPECT_EQ(0u, RunProgram(watcher, 60000)) << "the ready watcher holds the single-instance guard";
    TerminateProcess(driver.hProcess, 9);
    WaitForSingleObject(driver.hProcess, 60000);
    CloseHandle(driver.hThread);
    CloseHandle(driver.hProcess);
    EXPECT_EQ(0, WaitForWatcherCount(0)) << "after the application was ended from outside";
}

namespace {

// Each dump's exception code and thread, dump by dump, and whose it is: the dumped
// process (0 where the dump does not say) and whether its thread list holds the
// thread.
struct DUMP_EXCEPTION {
    ULONG32 Code;
    ULONG32 ThreadId;
    ULONG64 Eip;
    ULONG32 ProcessId;
    bool ThreadListed;
};

bool ReadDumpException(const std::string& path, DUMP_EXCEPTION* facts)
{
    DUMP_VIEW dump;
    if (!OpenDump(path, &dump)) {
        return false;
    }
    const MINIDUMP_EXCEPTION_STREAM* exception =
        static_cast<const MINIDUMP_EXCEPTION_STREAM*>(ReadStream(dump, ExceptionStream));
    const MINIDUMP_MISC_INFO* misc = static_cast<const MINIDUMP_MISC_INFO*>(ReadStream(dump, MiscInfoStream));
    const MINIDUMP_THREAD_LIST* threads = static_cast<const MINIDUMP_THREAD_LIST*>(ReadStream(dump, ThreadListStream));
    if (exception != NULL) {
        const CONTEXT* context =
            reinterpret_cast<const CONTEXT*>(static_cast<const char*>(dump.Base) + exception->ThreadContext.Rva);
        facts->Code = exception->ExceptionRecord.ExceptionCode;
        facts->ThreadId = exception->ThreadId;
        facts->Eip = GetInstructionPointer(*context);
        facts->ProcessId = misc != NULL ? misc->ProcessId : 0;
        facts->ThreadListed = false;
        for (ULONG32 i = 0; threads != NULL && i < threads->NumberOfThreads; ++i) {
            facts->ThreadListed = facts->ThreadListed || threads->Threads[i].ThreadId == exception->ThreadId;
        }
    }
    CloseDump(&dump);
    return exception != NULL;
}

}  // namespace

// Two requested dumps and then a crash: three dumps in that order, the application
// going on between them. A requested dump names the calling thread, stopped in the
// function that made the request. The first is kept for a debugger's look.
TEST_F(ClientTest, TwoRequestsThenACrashMakeThreeDumpsInOrder)
{
    const std::string idsPath = GetProgramFolder() + "\\requests.ids";
    DeleteFileA(idsPath.c_str());
    const DWORD crashCode = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    // Annotated: a debugger reads an annotated dump as any other (the first is kept
    // for its look).
    EXPECT_EQ(crashCode, RunProgram(Driver("requests --annotate --ids \"" + idsPath + "\""), 180000));

    const std::vector<std::string> lines = ReadLines(idsPath);
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("request 1 1", lines[0]);
    EXPECT_EQ("request 2 1", lines[1]);
    unsigned long threadId = 0;
    unsigned long long function = 0;
    ASSERT_EQ(2, sscanf(lines[2].c_str(), "thread %lu function %llu", &threadId, &function));

    const DWORD codes[] = {MAROVENT_EXCEPTION_REQUESTED, MAROVENT_EXCEPTION_REQUESTED, crashCode};
    for (int number = 1; number <= 3; ++number) {
        SCOPED_TRACE(number);
        DUMP_EXCEPTION facts;
        ASSERT_TRUE(ReadDumpException(DumpName(number), &facts));
        EXPECT_EQ(codes[number - 1], facts.Code);
        EXPECT_EQ(threadId, facts.ThreadId);
        if (number < 3) {
            // Right after the call inside the requesting function, a few bytes in.
            EXPECT_GT(facts.Eip, function);
            EXPECT_LT(facts.Eip, function + 64) << std::hex << facts.Eip << " " << function;
        }
    }
    EXPECT_FALSE(FileExists(DumpName(4)));
    const std::string kept = GetProgramFolder() + "\\dumps";
    CreateDirectoryA(kept.c_str(), NULL);
    EXPECT_TRUE(CopyFileA(DumpName(1).c_str(), (kept + "\\requested.dmp").c_str(), FALSE));
    DeleteFileA(idsPath.c_str());
}

// A window whose thread blocks 8 s in a message handler, watched with a 2 s
// threshold: one hang dump per hang, of the window's thread (a second hang, after
// the window answered again, gets its own), and the application then closes its
// window, its watchdog ends with it, and it exits normally.
TEST_F(ClientTest, EveryHangOfAWatchedWindowGetsOneHangDump)
{
    const std::string idsPath = GetProgramFolder() + "\\hang.ids";
    struct {
        const char* kind;
        int dumps;
    } cases[] = {
        {"hang", 1},
        {"hang-twice", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        RemoveFolder(dumpFolder_);
        DeleteFileA(idsPath.c_str());
        EXPECT_EQ(0u, RunProgram(Driver(std::string(c.kind) + " --ids \"" + idsPath + "\""), 180000));
        const std::vector<std::string> lines = ReadLines(idsPath);
        ASSERT_EQ(1u, lines.size());
        for (int number = 1; number <= c.dumps; ++number) {
            DUMP_EXCEPTION facts;
            ASSERT_TRUE(ReadDumpException(DumpName(number), &facts)) << "dump " << number;
            EXPECT_EQ(MAROVENT_EXCEPTION_HANG, facts.Code);
            EXPECT_EQ(strtoul(lines[0].c_str(), NULL, 10), facts.ThreadId);
        }
        EXPECT_FALSE(FileExists(DumpName(c.dumps + 1)));
    }
    DeleteFileA(idsPath.c_str());
}

namespace {

DWORD WINAPI SleepForever(void*)
{
    Sleep(INFINITE);
    return 0;
}

}  // namespace

// The calls for a live process's dump, beyond their main road: after a request
// the next ready watcher is made (a crash holding the heap's lock needs it), and a
// hang dump of a thread that cannot be stopped and looked at is refused at once
// with no dump: the calling thread itself (it would suspend itself for good), and
// a thread of another process (here one of this test's).
TEST_F(ClientTest, DumpCallsKeepTheirPromises)
{
    DWORD foreignThread = 0;
    HANDLE foreign = CreateThread(NULL, 0, SleepForever, NULL, 0, &foreignThread);
    ASSERT_NE(foreign, nullptr);
    struct {
        const char* what;
        std::string arguments;
        int dumps;
    } cases[] = {
        {"ready again after a request", "ready-after-request", 1},
        {"hang dump of the calling thread", "hang-dump-of", 0},
        {"hang dump of another process's thread", "hang-dump-of --thread " + std::to_string(foreignThread), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveFolder(dumpFolder_);
        EXPECT_EQ(0u, RunProgram(Driver(c.arguments), 60000));
        EXPECT_EQ(c.dumps > 0, FileExists(DumpName(1)));
        EXPECT_FALSE(FileExists(DumpName(c.dumps + 1)));
        DUMP_EXCEPTION facts;
        if (c.dumps > 0 && ReadDumpException(DumpName(1), &facts)) {
            EXPECT_EQ(MAROVENT_EXCEPTION_REQUESTED, facts.Code);
        }
    }
    TerminateThread(foreign, 0);
    CloseHandle(foreign);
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

// Requests and crashes never mix: a crash while a requested dump is written gets
// its own dump after it; a request once a crash has been claimed is refused at once.
TEST_F(ClientTest, RequestsAndCrashesNeverMix)
{
    const DWORD crashCode = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    EXPECT_EQ(crashCode, RunProgram(Driver("crash-during-request"), 180000));
    DUMP_EXCEPTION facts;
    ASSERT_TRUE(ReadDumpException(DumpName(1), &facts));
    EXPECT_EQ(MAROVENT_EXCEPTION_REQUESTED, facts.Code);
    ASSERT_TRUE(ReadDumpException(DumpName(2), &facts));
    EXPECT_EQ(crashCode, facts.Code);
    EXPECT_FALSE(FileExists(DumpName(3)));

    RemoveFolder(dumpFolder_);
    const std::string idsPath = GetProgramFolder() + "\\late-request.ids";
    DeleteFileA(idsPath.c_str());
    EXPECT_EQ(crashCode, RunProgram(Driver("request-after-crash --ids \"" + idsPath + "\""), 180000));
    ASSERT_TRUE(ReadDumpException(DumpName(1), &facts));
    EXPECT_EQ(crashCode, facts.Code);
    EXPECT_FALSE(FileExists(DumpName(2)));
    int written = -1;
    unsigned long tookMs = 0;
    ASSERT_EQ(2, sscanf(ReadWholeFile(idsPath).c_str(), "%d %lu", &written, &tookMs));
    EXPECT_EQ(0, written);
    EXPECT_LT(tookMs, 1000u);
    DeleteFileA(idsPath.c_str());
}

// Uninstall gives back what install took: the uninstalled process's own crash is
// not handed off and ends at once (the run time's abort, no dump, no watcher);
// installed again, its crash is dumped; and once it has uninstalled, another
// process of the same session can install (the section is released) and gets its
// dumps, while the first goes on with no watcher of its own.
TEST_F(ClientTest, UninstallGivesEverythingBack)
{
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const DWORD started = GetTickCount();
    EXPECT_EQ(RunTimeAbortExitCode, RunProgram(Driver("uninstall"), 240000));
    EXPECT_LT(GetTickCount() - started, 120000u);
    EXPECT_FALSE(FileExists(DumpName(1)));
    EXPECT_EQ(0, WaitForWatcherCount(0));

    ExpectOneCrashDump("uninstall-reinstall", fault);

    RemoveFolder(dumpFolder_);
    const std::string idsPath = GetProgramFolder() + "\\uninstalled.ids";
    DeleteFileA(idsPath.c_str());
    PROCESS_INFORMATION first;
    ASSERT_TRUE(StartProgram(Driver("uninstall-wait --ids \"" + idsPath + "\""), &first));
    for (int i = 0; i < 300 && ReadLines(idsPath).empty(); ++i) {
        ASSERT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(first.hProcess, 100));
    }
    ASSERT_EQ(1u, ReadLines(idsPath).size());
    EXPECT_EQ(0, WaitForWatcherCount(0, first.dwProcessId)) << "the uninstalled process kept its ready watcher";
    EXPECT_EQ(MAROVENT_EXCEPTION_ABORT, RunProgram(Driver("abort"), 120000)) << "another process could not install";
    ExpectOnlyDumpOf(MAROVENT_EXCEPTION_ABORT);
    TerminateProcess(first.hProcess, 9);
    WaitForExitCode(&first, 60000);
    DeleteFileA(idsPath.c_str());
}

namespace {

// The exception code of every dump in the folder, numbered from 1 without a gap;
// 0 for one that is not a complete dump.
std::vector<DWORD> ReadDumpCodes(const std::string& folder)
{
    std::vector<DWORD> codes;
    for (int number = 1; FileExists(DumpFileName(folder, number)); ++number) {
        const CRASH_FACTS facts = ReadCrash(DumpFileName(folder, number));
        codes.push_back(facts.Found ? facts.Code : 0);
    }
    return codes;
}

// The application's own filter, set before install, and another component's,
// set after it (HandoffDriver's --app-filter and its filter-setting modes).
const DWORD AppFilterExitCode = 77;
const DWORD OtherFilterExitCode = 78;

}  // namespace

// Uninstall on one thread while another crashes, asks for dumps, has its window's
// hang dumped or starts a window watch: every crash ends with its complete dump
// (and its code) or, uninstall having won, with the application's own filter's
// code; every dump in the folder is complete; uninstall says TRUE whenever no
// crash holds the hand-off; no watch outlives it; never an exit with 0 after a
// crash, a hang or a second fault.
TEST_F(ClientTest, UninstallRacingEverythingElseCostsNothing)
{
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    struct {
        const char* what;
        const char* arguments;
        DWORD dumpCode;  // what every dump in the folder must be, besides the crash's own
        bool crashes;    // the row's application faults; every other one exits 0
    } cases[] = {
        {"a fault on a worker while uninstall waits for a dump on request begun 300 ms before it",
         "uninstall-during-request-fault --app-filter --allocate 64", MAROVENT_EXCEPTION_REQUESTED, true},
        {"dumps on request while uninstall runs", "uninstall-during-requests --allocate 16",
         MAROVENT_EXCEPTION_REQUESTED, false},
        {"a hang dump being written", "uninstall-during-hang-dump --allocate 64", MAROVENT_EXCEPTION_HANG, false},
        {"window watches starting", "uninstall-during-watch-starts", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveFolder(dumpFolder_);
        const DWORD exitCode = RunProgram(Driver(c.arguments), 180000);
        const std::vector<DWORD> codes = ReadDumpCodes(dumpFolder_);
        int crashDumps = 0;
        for (size_t i = 0; i < codes.size(); ++i) {
            EXPECT_TRUE(codes[i] == c.dumpCode || (c.crashes && codes[i] == fault))
                << "dump " << i + 1 << ": " << std::hex << codes[i];
            crashDumps += codes[i] == fault ? 1 : 0;
        }
        // A dump on request that began before uninstall is written whole:
        // uninstall waits for it.
        if (c.crashes) {
            EXPECT_NE(codes.end(), std::find(codes.begin(), codes.end(), c.dumpCode)) << "the request's dump is lost";
        }
        if (!c.crashes) {
            EXPECT_EQ(0u, exitCode);
        } else if (exitCode == fault) {
            EXPECT_EQ(1, crashDumps) << "the crash ended without its complete dump";
        } else {
            EXPECT_EQ(AppFilterExitCode, exitCode) << "neither the crash's code nor the application's filter's";
            EXPECT_EQ(0, crashDumps);
        }
    }
    EXPECT_EQ(0, WaitForWatcherCount(0));
}

// What uninstall gives back is only what is still ours: another component's
// filter set after install stays, the application's own filter from before the
// first install comes back however often install was called, and a plug-in that
// uninstalls from its DllMain as the host unloads it (under the loader lock)
// returns within seconds. In each the later fault reaches that filter: no dump.
TEST_F(ClientTest, UninstallGivesBackOnlyWhatIsStillOurs)
{
    const std::string host = "\"" + GetProgramFolder() + "\\PluginHost.exe\" \"" + GetProgramFolder() +
                             "\\" TEST_WATCHER_NAME "\"";
    struct {
        const char* what;
        std::string commandLine;
        DWORD exitCode;
        int requestedDumps;  // the dumps on request it made; the fault has none
    } cases[] = {
        {"another filter set after install", Driver("other-filter-then-uninstall"), OtherFilterExitCode, 0},
        {"another terminate handler set after install", Driver("other-terminate-then-uninstall"),
         OtherFilterExitCode, 0},
        {"install twice, then uninstall", Driver("install-twice-then-uninstall --app-filter"), AppFilterExitCode, 0},
        {"a plug-in that uninstalls", host, AppFilterExitCode, 0},
        {"a plug-in that uninstalls from DllMain as it is unloaded", host + " detach", AppFilterExitCode, 0},
        {"a plug-in unloaded right after install, three times", host + " at-once", AppFilterExitCode, 0},
        {"a plug-in unloaded right after a dump on request, three times", host + " after-request",
         AppFilterExitCode, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveFolder(dumpFolder_);
        EXPECT_EQ(c.exitCode, RunProgram(c.commandLine, 60000));
        EXPECT_EQ(std::vector<DWORD>(c.requestedDumps, MAROVENT_EXCEPTION_REQUESTED), ReadDumpCodes(dumpFolder_));
        EXPECT_EQ(0, WaitForWatcherCount(0));
    }
    EXPECT_EQ(0, WaitForWatcherCount(0));
}

// Uninstall right after install, while the library's thread is still making the
// ready watcher, waits for that thread: no watcher is left behind, in five rounds.
TEST_F(ClientTest, UninstallRightAfterInstallLeavesNoWatcher)
{
    const std::string idsPath = OwnFile("uninstalled.ids");
    DeleteFileA(idsPath.c_str());
    PROCESS_INFORMATION driver;
    ASSERT_TRUE(StartProgram(Driver("uninstall-at-once --ids \"" + idsPath + "\""), &driver));
    for (int i = 0; i < 300 && ReadLines(idsPath).empty(); ++i) {
        ASSERT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(driver.hProcess, 100))
            << "install or uninstall said FALSE";
    }
    Sleep(1000);  // a watcher made after uninstall would be there by now
    EXPECT_EQ(0, CountWatchers(driver.dwProcessId));
    TerminateProcess(driver.hProcess, 9);
    WaitForExitCode(&driver, 60000);
    DeleteFileA(idsPath.c_str());
}

// Two threads install at once: both get TRUE, and one ready watcher is made.
TEST_F(ClientTest, InstallFromTwoThreadsAtOnceMakesOneWatcher)
{
    const std::string idsPath = GetProgramFolder() + "\\race.ids";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        DeleteFileA(idsPath.c_str());
        PROCESS_INFORMATION driver;
        ASSERT_TRUE(StartProgram(Driver("install-race --ids \"" + idsPath + "\""), &driver));
        for (int i = 0; i < 300 && ReadLines(idsPath).empty(); ++i) {
            ASSERT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(driver.hProcess, 100))
                << "a thread's install said FALSE";
        }
        Sleep(2000);  // a second watcher, if one were made, would be there by now
        EXPECT_EQ(1, CountWatchers(driver.dwProcessId));
        TerminateProcess(driver.hProcess, 9);
        WaitForExitCode(&driver, 60000);
        EXPECT_EQ(0, WaitForWatcherCount(0));
    }
    DeleteFileA(idsPath.c_str());
}

namespace {

// Runs a program with its output going to `outputPath`; its exit code, as RunProgram.
DWORD RunProgramWithOutput(const std::string& commandLine, const std::string& outputPath, DWORD timeoutMs)
{
    SECURITY_ATTRIBUTES inherited = {sizeof(SECURITY_ATTRIBUTES), NULL, TRUE};
    HANDLE output = CreateFileA(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, NULL);
    if (output == INVALID_HANDLE_VALUE) {
        return 0xDEADDEAD;
    }
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::string line = commandLine;
    PROCESS_INFORMATION program;
    DWORD exitCode = 0xDEADDEAD;
    if (CreateProcessA(NULL, &line[0], NULL, NULL, TRUE, 0, NULL, NULL, &startup, &program)) {
        exitCode = WaitForExitCode(&program, timeoutMs);
    }
    CloseHandle(output);
    return exitCode;
}

// A copy of `from` at `to` with `patch` applied at `offset` (a 32-bit value).
bool CopyWithPatch(const std::string& from, const std::string& to, size_t offset, ULONG32 value)
{
    std::string bytes = ReadWholeFile(from);
    if (offset + sizeof(value) > bytes.size()) {
        return false;
    }
    memcpy(&bytes[offset], &value, sizeof(value));
    FILE* file = fopen(to.c_str(), "wb");
    if (file == NULL) {
        return false;
    }
    const bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && written;
}

bool WriteBytes(const std::string& path, const std::string& bytes)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (file == NULL) {
        return false;
    }
    const bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && written;
}

// Where in a dump file the directory entry of `type` lies; 0 when it has none.
size_t FindDirectoryEntry(const std::string& dump, ULONG32 type)
{
    const MINIDUMP_HEADER* header = reinterpret_cast<const MINIDUMP_HEADER*>(dump.data());
    for (ULONG32 i = 0; i < header->NumberOfStreams; ++i) {
        const size_t at = header->StreamDirectoryRva + i * sizeof(MINIDUMP_DIRECTORY);
        if (reinterpret_cast<const MINIDUMP_DIRECTORY*>(dump.data() + at)->StreamType == type) {
            return at;
        }
    }
    return 0;
}

// Where the stream that ends last ends, by the dump's own directory.
size_t FindLastStreamEnd(const std::string& dump)
{
    const MINIDUMP_HEADER* header = reinterpret_cast<const MINIDUMP_HEADER*>(dump.data());
    size_t end = 0;
    for (ULONG32 i = 0; i < header->NumberOfStreams; ++i) {
        const MINIDUMP_DIRECTORY* entry = reinterpret_cast<const MINIDUMP_DIRECTORY*>(
            dump.data() + header->StreamDirectoryRva + i * sizeof(MINIDUMP_DIRECTORY));
        const size_t streamEnd = static_cast<size_t>(entry->Location.Rva) + entry->Location.DataSize;
        end = streamEnd > end ? streamEnd : end;
    }
    return end;
}

// The tool's output parsed; a JSON null when it is no JSON.
nlohmann::json ParseJson(const std::string& text)
{
    return nlohmann::json::parse(text, nullptr, false);
}

std::string ToUtf8(const std::wstring& text)
{
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), NULL, 0, NULL, NULL);
    std::string utf8(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &utf8[0], length, NULL, NULL);
    }
    return utf8;
}

// A copy of the dump `from` at `to` whose process path (the first module's name)
// has a quote, a backslash, a line break and an e with an acute accent in place of
// four of its characters; the path it now holds in `*path`.
bool WriteHostileProcessPath(const std::string& from, const std::string& to, std::wstring* path)
{
    std::string dump = ReadWholeFile(from);
    const size_t moduleEntry = FindDirectoryEntry(dump, ModuleListStream);
    if (moduleEntry == 0) {
        return false;
    }
    const RVA moduleList = reinterpret_cast<const MINIDUMP_DIRECTORY*>(dump.data() + moduleEntry)->Location.Rva;
    const MINIDUMP_MODULE* first =
        reinterpret_cast<const MINIDUMP_MODULE*>(dump.data() + moduleList + sizeof(ULONG32));
    const RVA nameRva = first->ModuleNameRva;
    const ULONG32 nameBytes = *reinterpret_cast<const ULONG32*>(dump.data() + nameRva);
    // A quote, a backslash, a line break, a letter outside ASCII, a terminal's
    // one-character escape (C1 CSI) with what would follow it, DEL, and the
    // Unicode line and paragraph separators.
    const wchar_t hostile[] = {L'"', L'\\', L'\n', 0xE9, 0x9B, L'3', L'1', L'm', 0x7F, 0x2028, 0x2029};
    const size_t count = sizeof(hostile) / sizeof(hostile[0]);
    const size_t at = 3;  // past "C:\"
    if (nameBytes / sizeof(wchar_t) < at + count + 1) {
        return false;
    }
    wchar_t* name = reinterpret_cast<wchar_t*>(&dump[nameRva + sizeof(ULONG32)]);
    memcpy(name + at, hostile, sizeof(hostile));
    path->assign(name, nameBytes / sizeof(wchar_t));
    return WriteBytes(to, dump);
}

}  // namespace

// The application reads its dumps back from the shared folder, next to real dumps
// of itself (a crash, a requested dump, a hang dump) and of another program, and
// entries planted by other users: a truncated dump, random bytes, forged headers
// (a stream directory past the end, a stream count that overflows, no exception
// stream, a module count that overflows), a dump still held open for writing, and
// a name that is not one of the watcher's. Only its own three complete dumps are
// reported, newest first, with their facts; nothing is deleted; the tool lists the
// four complete dumps; take and delete act only on what find would report.
TEST_F(ClientTest, TheSharedFolderIsReadBackTrustingNothingInIt)
{
    const bool emulated = IsX86Emulated();
    const DWORD fault = emulated ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const std::string folder = GetProgramFolder();
    const std::string idsPath = folder + "\\shared.ids";
    MakeFourDumps("");
    if (HasFatalFailure()) {
        return;
    }

    const std::string real = ReadWholeFile(DumpName(1));
    const MINIDUMP_HEADER* header = reinterpret_cast<const MINIDUMP_HEADER*>(real.data());
    const size_t exceptionEntry = FindDirectoryEntry(real, ExceptionStream);
    const size_t moduleEntry = FindDirectoryEntry(real, ModuleListStream);
    ASSERT_NE(0u, exceptionEntry);
    ASSERT_NE(0u, moduleEntry);
    const ULONG32 moduleListRva = reinterpret_cast<const MINIDUMP_DIRECTORY*>(real.data() + moduleEntry)->Location.Rva;
    std::string noise(64 * 1024, '\0');
    for (size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    ASSERT_TRUE(WriteBytes(DumpName(10), real.substr(0, 4096)));
    ASSERT_TRUE(WriteBytes(DumpName(11), noise));
    ASSERT_TRUE(CopyWithPatch(DumpName(1), DumpName(12), offsetof(MINIDUMP_HEADER, StreamDirectoryRva),
                              static_cast<ULONG32>(real.size() + 100)));
    ASSERT_TRUE(CopyWithPatch(DumpName(1), DumpName(13), offsetof(MINIDUMP_HEADER, NumberOfStreams), 0xFFFFFFF0u));
    ASSERT_TRUE(CopyWithPatch(DumpName(1), DumpName(14), exceptionEntry, UnusedStream));
    ASSERT_TRUE(CopyWithPatch(DumpName(1), DumpName(15), moduleListRva, 0x7FFFFFFFu));
    ASSERT_TRUE(CopyWithPatch(DumpName(1), DumpName(16), 0, header->Signature));
    ASSERT_TRUE(CopyWithPatch(DumpName(2), dumpFolder_ + "\\MaroventTempFile017.dmp", 0, header->Signature));
    // Cut one byte short of the end of the stream that ends last.
    ASSERT_TRUE(WriteBytes(DumpName(18), real.substr(0, FindLastStreamEnd(real) - 1)));
    HANDLE beingWritten = CreateFileA(DumpName(16).c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0,
                                      NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, beingWritten);

    // The application's own three, newest first, with the facts the dumps hold.
    DeleteFileA(idsPath.c_str());
    EXPECT_EQ(0u, RunProgram(Driver("find-dumps --ids \"" + idsPath + "\""), 60000));
    const std::vector<std::string> lines = ReadLines(idsPath);
    ASSERT_EQ(3u, lines.size()) << ReadWholeFile(idsPath);
    const struct {
        int number;
        unsigned long kind;
        DWORD code;
        bool inDriver;
    } expected[] = {
        {3, MAROVENT_DUMP_HANG, MAROVENT_EXCEPTION_HANG, false},
        {2, MAROVENT_DUMP_REQUESTED, MAROVENT_EXCEPTION_REQUESTED, true},
        {1, MAROVENT_DUMP_CRASH, fault, true},
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        unsigned long number = 0, kind = 0, code = 0, thread = 0;
        unsigned long long offset = 0, size = 0;
        char module[MAX_PATH] = "";
        ASSERT_EQ(7, sscanf(lines[i].c_str(), "%lu %lu %lx %lu %259s %llu %llu", &number, &kind, &code, &thread,
                            module, &offset, &size));
        DUMP_EXCEPTION facts;
        ASSERT_TRUE(ReadDumpException(DumpName(expected[i].number), &facts));
        EXPECT_EQ(static_cast<unsigned long>(expected[i].number), number);
        EXPECT_EQ(expected[i].kind, kind);
        EXPECT_EQ(expected[i].code, code);
        EXPECT_EQ(facts.ThreadId, thread);
        EXPECT_EQ(ReadWholeFile(DumpName(expected[i].number)).size(), size);
        if (expected[i].inDriver) {
            EXPECT_EQ(0, lstrcmpiA("HandoffDriver.exe", module));
            EXPECT_LT(offset, 16ull << 20);
        } else {
            EXPECT_STRNE("-", module) << "the hung thread stands in no module";
        }
    }

    // The tool lists every complete dump in the folder, the other program's too,
    // as JSON that a parser reads.
    const std::string output = OwnFile("dumpinfo.txt");
    const std::string tool = "\"" + folder + "\\MaroventDumpInfo.exe\"";
    EXPECT_EQ(0u, RunProgramWithOutput(tool + " --json", output, 60000));
    const nlohmann::json listed = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(listed.is_array()) << ReadWholeFile(output);
    std::map<int, nlohmann::json> byNumber;
    for (const auto& dump : listed) {
        byNumber[dump.at("number").get<int>()] = dump;
    }
    ASSERT_EQ(4u, byNumber.size()) << listed.dump();
    ASSERT_EQ(4u, listed.size());
    for (int number = 1; number <= 3; ++number) {
        const nlohmann::json& dump = byNumber[number];
        EXPECT_EQ(DumpName(number), dump.at("path").get<std::string>());
        EXPECT_EQ(ReadWholeFile(DumpName(number)).size(), dump.at("size").get<size_t>());
        EXPECT_EQ(number == 1 ? "crash" : number == 2 ? "requested" : "hang", dump.at("kind").get<std::string>());
    }
    EXPECT_EQ("0xE0A00005", byNumber[3].at("code").get<std::string>());
    EXPECT_EQ("0xE0A00004", byNumber[2].at("code").get<std::string>());
    EXPECT_EQ("HandoffDriver.exe", byNumber[1].at("module").get<std::string>());
    EXPECT_EQ("crash", byNumber[4].at("kind").get<std::string>());
    const std::string otherProgram = byNumber[4].at("process").get<std::string>();
    EXPECT_EQ(0, lstrcmpiA("StandInApp.exe", otherProgram.substr(otherProgram.find_last_of('\\') + 1).c_str()));
    EXPECT_EQ(0u, RunProgramWithOutput(tool + " \"" + dumpFolder_ + "\"", output, 60000));
    EXPECT_EQ(4u, ReadLines(output).size()) << ReadWholeFile(output);
    EXPECT_EQ(1u, RunProgramWithOutput(tool + " \"" + dumpFolder_ + "\\no-such-folder\"", output, 60000));
    EXPECT_EQ(0u, ReadWholeFile(output).size());

    // A dump whose process path holds a quote, a backslash, a line break and a
    // letter outside ASCII (every local user may write such a dump): the JSON
    // gives the path back exactly, and the text output shows it on one line.
    const std::string hostileFolder = folder + "\\hostile-dumps";
    RemoveFolder(hostileFolder);
    CreateDirectoryA(hostileFolder.c_str(), NULL);
    std::wstring hostilePath;
    ASSERT_TRUE(WriteHostileProcessPath(DumpName(4), DumpFileName(hostileFolder, 1), &hostilePath));
    EXPECT_EQ(0u, RunProgramWithOutput(tool + " --json \"" + hostileFolder + "\"", output, 60000));
    const nlohmann::json hostile = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(hostile.is_array() && hostile.size() == 1) << ReadWholeFile(output);
    EXPECT_EQ(ToUtf8(hostilePath), hostile[0].at("process").get<std::string>());
    EXPECT_EQ(0u, RunProgramWithOutput(tool + " \"" + hostileFolder + "\"", output, 60000));
    ASSERT_EQ(1u, ReadLines(output).size()) << ReadWholeFile(output);
    const std::string line = ReadLines(output)[0];
    for (const char* escaped : {"\\x0a", "\\x9b31m", "\\x7f", "\\u2028\\u2029"}) {
        EXPECT_NE(std::string::npos, line.find(escaped)) << escaped << " in " << line;
    }
    for (const char* raw : {"\xc2\x9b", "\x7f", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
        EXPECT_EQ(std::string::npos, line.find(raw)) << "a control character reached the terminal raw";
    }
    // A folder of entries none of which is a complete dump: nothing listed, and
    // the tool says so with its exit code.
    DeleteFileA(DumpFileName(hostileFolder, 1).c_str());
    ASSERT_TRUE(WriteBytes(DumpFileName(hostileFolder, 2), noise));
    EXPECT_EQ(3u, RunProgramWithOutput(tool + " \"" + hostileFolder + "\"", output, 60000));
    EXPECT_EQ(0u, ReadWholeFile(output).size());
    RemoveFolder(hostileFolder);

    // Nothing was deleted or changed by looking.
    for (int number : {1, 2, 3, 4, 10, 11, 12, 13, 14, 15, 16, 18}) {
        EXPECT_TRUE(FileExists(DumpName(number))) << number;
    }
    EXPECT_EQ(real, ReadWholeFile(DumpName(1)));

    // Take and delete: only what find reports, and the copy is the dump.
    const std::string taken = folder + "\\taken.dmp";
    const std::string existing = folder + "\\existing.dmp";
    DeleteFileA(taken.c_str());
    ASSERT_TRUE(WriteBytes(existing, "keep me"));
    const std::string requested = ReadWholeFile(DumpName(2));
    struct {
        const char* what;
        std::string arguments;
        DWORD exitCode;
    } steps[] = {
        {"take a requested dump", "take-dump --number 2 --to \"" + taken + "\"", 0},
        {"take it again", "take-dump --number 2 --to \"" + taken + "2\"", 1},
        {"take onto a file that exists", "take-dump --number 1 --to \"" + existing + "\"", 1},
        {"take another program's dump", "take-dump --number 4 --to \"" + taken + "4\"", 1},
        {"take a truncated dump", "take-dump --number 10 --to \"" + taken + "10\"", 1},
        {"take a dump held for writing", "take-dump --number 16 --to \"" + taken + "16\"", 1},
        {"delete another program's dump", "delete-dump --number 4", 1},
        {"delete a forged dump", "delete-dump --number 12", 1},
        {"delete the hang dump", "delete-dump --number 3", 0},
        {"delete it again", "delete-dump --number 3", 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.exitCode, RunProgram(Driver(step.arguments), 60000));
    }
    CloseHandle(beingWritten);
    EXPECT_EQ(requested, ReadWholeFile(taken));
    EXPECT_FALSE(FileExists(DumpName(2)));
    EXPECT_FALSE(FileExists(DumpName(3)));
    for (const char* suffix : {"2", "4", "10", "16"}) {
        EXPECT_FALSE(FileExists(taken + suffix)) << suffix;
    }
    EXPECT_EQ("keep me", ReadWholeFile(existing));
    for (int number : {1, 4, 10, 11, 12, 13, 14, 15, 16}) {
        EXPECT_TRUE(FileExists(DumpName(number))) << number;
    }
    DeleteFileA(taken.c_str());
    DeleteFileA(existing.c_str());
    DeleteFileA(output.c_str());
    DeleteFileA(idsPath.c_str());
}

// The bounds of retention, over copies of a real dump of the application whose
// headers say they were written at other times (in an order unlike their numbers),
// beside another program's dump, a file of random bytes, and a dump of the
// application still being written (held open for writing, and the oldest of all).
// Each row keeps the newest dumps by written time that fit both bounds, the newest
// one always, and deletes the other dumps of the application; the prune neither
// deletes nor waits for the one being written, and touches nothing else.
// A take that runs out of memory part-way, after it made its copy's file, leaves
// no file behind and keeps no handle on the dump: the same process deletes it
// at once afterwards.
TEST_F(ClientTest, TheSharedFolderKeepsNothingOfAFailedTake)
{
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    RemoveFolder(dumpFolder_);
    EXPECT_EQ(fault, RunProgram(Driver("access-violation"), 120000));
    ASSERT_TRUE(FileExists(DumpName(1)));
    const std::string copy = OwnFile("taken.dmp");
    DeleteFileA(copy.c_str());
    EXPECT_EQ(0u, RunProgram(Driver("take-without-memory --number 1 --no-memory-over 524288 --to \"" + copy + "\""),
                             60000));
    EXPECT_FALSE(FileExists(copy)) << "the failed take left its copy";
    EXPECT_FALSE(FileExists(DumpName(1))) << "the dump was held after the failed take";
    DeleteFileA(copy.c_str());
}

TEST_F(ClientTest, RetentionKeepsTheNewestDumpsWithinItsBounds)
{
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    EXPECT_EQ(fault, RunProgram(Driver("access-violation --retention 0 0"), 120000));
    STAND_IN standIn;
    ASSERT_TRUE(StartStandIn("normal", &standIn));
    EXPECT_EQ(0u, RunProgram("\"" + GetProgramFolder() + "\\" TEST_WATCHER_NAME "\"", 120000));
    StopStandIn(&standIn);
    ASSERT_TRUE(FileExists(DumpName(1)));
    ASSERT_TRUE(FileExists(DumpName(2)));
    const std::string real = ReadWholeFile(DumpName(1));
    const ULONGLONG size = real.size();
    const ULONG32 written = reinterpret_cast<const MINIDUMP_HEADER*>(real.data())->TimeDateStamp;

    // Dump number and how many seconds after dump 1 its header says it was
    // written: by time, the newest are 5, 3, 7, 8, 6, 4, then 1.
    const struct {
        int number;
        LONG32 laterSeconds;
    } copies[] = {{3, 50}, {4, 10}, {5, 60}, {6, 20}, {7, 40}, {8, 30}};
    const int beingWritten = 21;
    std::string noise(64 * 1024, '\0');
    for (size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<char>((i * 2654435761u) >> 11);
    }
    ASSERT_TRUE(WriteBytes(DumpName(20), noise));
    ASSERT_TRUE(CopyWithPatch(DumpName(1), DumpName(beingWritten), offsetof(MINIDUMP_HEADER, TimeDateStamp),
                              written - 100));
    const std::string otherProgram = ReadWholeFile(DumpName(2));
    const std::string heldOpen = ReadWholeFile(DumpName(beingWritten));
    HANDLE writer = CreateFileA(DumpName(beingWritten).c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, writer);

    const std::string output = OwnFile("prune.txt");
    const struct {
        const char* what;
        std::string retention;  // most dumps, most bytes
        std::vector<int> kept;
        int readOnly;  // a dump made read-only, which no prune can delete; 0 for none
    } cases[] = {
        {"pruning off", "0 0", {1, 3, 4, 5, 6, 7, 8}, 0},
        {"three dumps", "3 0", {5, 3, 7}, 0},
        {"two and a half dumps' bytes", "0 " + std::to_string(size * 5 / 2), {5, 3}, 0},
        {"exactly two dumps' bytes", "0 " + std::to_string(size * 2), {5, 3}, 0},
        {"half a dump's bytes: the newest is kept all the same", "0 " + std::to_string(size / 2), {5}, 0},
        {"more dumps than there are", "10 0", {1, 3, 4, 5, 6, 7, 8}, 0},
        {"both bounds, the count the tighter", "2 " + std::to_string(size * 10), {5, 3}, 0},
        {"three dumps, an older one read-only: kept, and not counted", "3 0", {5, 3, 7, 4}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the copies that the row before deleted are written again.
        for (const auto& copy : copies) {
            if (!FileExists(DumpName(copy.number))) {
                ASSERT_TRUE(CopyWithPatch(DumpName(1), DumpName(copy.number),
                                          offsetof(MINIDUMP_HEADER, TimeDateStamp), written + copy.laterSeconds));
            }
        }
        if (c.readOnly != 0) {
            SetFileAttributesA(DumpName(c.readOnly).c_str(), FILE_ATTRIBUTE_READONLY);
        }
        const DWORD started = GetTickCount();
        EXPECT_EQ(0u, RunProgramWithOutput(Driver("prune-dumps --retention " + c.retention), output, 240000));
        if (c.readOnly != 0) {
            SetFileAttributesA(DumpName(c.readOnly).c_str(), FILE_ATTRIBUTE_NORMAL);
        }
        EXPECT_LT(GetTickCount() - started, 120000u) << "the prune waited for the dump being written";
        std::vector<int> kept;
        for (int number : {1, 3, 4, 5, 6, 7, 8}) {
            if (FileExists(DumpName(number))) {
                kept.push_back(number);
            }
        }
        std::vector<int> expected = c.kept;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, kept);
        EXPECT_EQ(std::to_string(7 - expected.size()), ReadLines(output).empty() ? "" : ReadLines(output)[0]);
        // Compared as truth values: a failure would otherwise print whole dumps.
        EXPECT_TRUE(otherProgram == ReadWholeFile(DumpName(2))) << "another program's dump changed";
        EXPECT_TRUE(noise == ReadWholeFile(DumpName(20))) << "a file that is no dump changed";
        EXPECT_TRUE(FileExists(DumpName(beingWritten))) << "the dump being written";
        if (!FileExists(DumpName(1))) {
            ASSERT_TRUE(WriteBytes(DumpName(1), real));
        }
    }
    CloseHandle(writer);
    EXPECT_TRUE(heldOpen == ReadWholeFile(DumpName(beingWritten))) << "the dump being written changed";
    DeleteFileA(output.c_str());

    // Retention changed after install is what install's own prune goes by: turned
    // off while that prune reads the folder (held there 2 s), it deletes nothing.
    for (const auto& copy : copies) {
        if (!FileExists(DumpName(copy.number))) {
            ASSERT_TRUE(CopyWithPatch(DumpName(1), DumpName(copy.number), offsetof(MINIDUMP_HEADER, TimeDateStamp),
                                      written + copy.laterSeconds));
        }
    }
    EXPECT_EQ(0u, RunProgram(Driver("retention-off-after-install --retention 3 0 --prune-pause 2000"), 60000));
    for (int number : {1, 3, 4, 5, 6, 7, 8}) {
        EXPECT_TRUE(FileExists(DumpName(number))) << "dump " << number << " was pruned after pruning was turned off";
    }
}

namespace {

// Annotations by key, UTF-8.
typedef std::map<std::string, std::string> ANNOTATIONS;

// The annotations that HandoffDriver's --annotate leaves set, by key (UTF-8).
std::map<std::string, std::string> DriverAnnotations()
{
    std::map<std::string, std::string> expected;
    expected["release"] = "1.2.3";
    expected["channel"] = "stable";
    expected["note"] = "a \"quote\", a \\ backslash,\na line break and caf\xc3\xa9";
    return expected;
}

std::string FromHex(const std::string& hex)
{
    std::string text;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        text += static_cast<char>(strtoul(hex.substr(i, 2).c_str(), NULL, 16));
    }
    return text;
}

// The annotations on one line of the driver's find-dumps: KEY=VALUE pairs in
// hexadecimal after the seven facts.
std::map<std::string, std::string> ParseLineAnnotations(const std::string& line)
{
    std::map<std::string, std::string> annotations;
    size_t at = 0;
    for (int field = 0; field < 7 && at != std::string::npos; ++field) {
        at = line.find(' ', at + 1);
    }
    while (at != std::string::npos) {
        const size_t next = line.find(' ', at + 1);
        const std::string pair = line.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        const size_t equals = pair.find('=');
        if (equals != std::string::npos) {
            annotations[FromHex(pair.substr(0, equals))] = FromHex(pair.substr(equals + 1));
        }
        at = next;
    }
    return annotations;
}

std::map<std::string, std::string> JsonAnnotations(const nlohmann::json& dump)
{
    std::map<std::string, std::string> annotations;
    if (dump.contains("annotations") && dump.at("annotations").is_object()) {
        for (auto it = dump.at("annotations").begin(); it != dump.at("annotations").end(); ++it) {
            annotations[it.key()] = it.value().get<std::string>();
        }
    }
    return annotations;
}

// Where the annotation block lies in a dump file: the two signature words followed
// by the version, and the entry size and count as written.
// Where a block's entries begin: its header is longer in a 64-bit process.
const size_t BlockEntriesOffset = offsetof(marovent::ANNOTATION_BLOCK, Entries);

size_t FindAnnotationBlock(const std::string& dump)
{
    const char signature[] = {'M', 'R', 'V', 'N', 'A', 'N', 'N', 'O'};
    for (size_t at = dump.find(signature, 0, 8); at != std::string::npos; at = dump.find(signature, at + 4, 8)) {
        const ULONG32* words = reinterpret_cast<const ULONG32*>(dump.data() + at);
        if (at + BlockEntriesOffset <= dump.size() && words[2] == marovent::AnnotationVersion && words[4] == 1104 &&
            words[5] == 64) {
            return at;
        }
    }
    return std::string::npos;
}

ULONG32 WordAt(const std::string& bytes, size_t offset)
{
    ULONG32 word = 0;
    memcpy(&word, bytes.data() + offset, sizeof(word));
    return word;
}

ULONG64 QuadAt(const std::string& bytes, size_t offset)
{
    ULONG64 quad = 0;
    memcpy(&quad, bytes.data() + offset, sizeof(quad));
    return quad;
}

template <typename Value>
void Append(std::string* bytes, Value value)
{
    bytes->append(reinterpret_cast<const char*>(&value), sizeof(value));
}

template <typename Value>
void Put(std::string* bytes, size_t offset, Value value)
{
    memcpy(&(*bytes)[offset], &value, sizeof(value));
}

const ULONG32 Memory64ListStreamType = 9;

// Where the directory entry of the dump's stream of `type` lies; npos for none.
size_t FindStreamEntry(const std::string& dump, ULONG32 type)
{
    const ULONG32 count = WordAt(dump, 8);
    const ULONG32 directory = WordAt(dump, 12);
    for (ULONG32 i = 0; i < count; ++i) {
        if (WordAt(dump, directory + 12 * i) == type) {
            return directory + 12 * i;
        }
    }
    return std::string::npos;
}

// The dump with its memory list split at every page boundary of the process's
// memory in each range that holds any of the file's bytes [from, to): as Windows
// keeps an image's written and untouched data pages as regions of their own. The
// memory stays where it is; the new list is appended.
std::string SplitMemoryAcross(const std::string& dump, size_t from, size_t to)
{
    const size_t entry = FindStreamEntry(dump, Memory64ListStreamType);
    const ULONG32 list = WordAt(dump, entry + 8);
    const ULONG64 count = QuadAt(dump, list);
    const ULONG64 base = QuadAt(dump, list + 8);
    std::vector<std::pair<ULONG64, ULONG64>> ranges;  // start, size
    ULONG64 offset = base;
    for (ULONG64 i = 0; i < count; ++i) {
        const ULONG64 start = QuadAt(dump, list + 16 + 16 * i);
        const ULONG64 size = QuadAt(dump, list + 24 + 16 * i);
        if (offset < to && offset + size > from) {
            for (ULONG64 at = start; at < start + size;) {
                const ULONG64 next = std::min((at / 4096 + 1) * 4096, start + size);
                ranges.push_back(std::make_pair(at, next - at));
                at = next;
            }
        } else {
            ranges.push_back(std::make_pair(start, size));
        }
        offset += size;
    }
    std::string split = dump;
    const ULONG32 newList = static_cast<ULONG32>(split.size());
    Append<ULONG64>(&split, ranges.size());
    Append<ULONG64>(&split, base);
    for (const auto& range : ranges) {
        Append<ULONG64>(&split, range.first);
        Append<ULONG64>(&split, range.second);
    }
    Put<ULONG32>(&split, entry + 4, static_cast<ULONG32>(16 + 16 * ranges.size()));
    Put<ULONG32>(&split, entry + 8, newList);
    return split;
}

// The dump with its memory list replaced by one (not a full-memory dump's) that
// names the range holding the file's byte `at` at its own address again and
// again, until it claims more bytes than the file holds.
std::string RepeatMemory(const std::string& dump, size_t at)
{
    const size_t entry = FindStreamEntry(dump, Memory64ListStreamType);
    const ULONG32 list = WordAt(dump, entry + 8);
    ULONG64 offset = QuadAt(dump, list + 8);
    ULONG64 start = 0;
    ULONG64 size = 0;
    for (ULONG64 i = 0; i < QuadAt(dump, list) && size == 0; ++i) {
        const ULONG64 rangeSize = QuadAt(dump, list + 24 + 16 * i);
        if (at >= offset && at - offset < rangeSize) {
            start = QuadAt(dump, list + 16 + 16 * i);
            size = rangeSize;
        } else {
            offset += rangeSize;
        }
    }
    std::string repeated = dump;
    const ULONG64 times = dump.size() / size + 2;
    const ULONG32 memoryList = static_cast<ULONG32>(repeated.size());
    Append<ULONG32>(&repeated, static_cast<ULONG32>(times));
    for (ULONG64 i = 0; i < times; ++i) {
        Append<ULONG64>(&repeated, start);
        Append<ULONG32>(&repeated, static_cast<ULONG32>(size));
        Append<ULONG32>(&repeated, static_cast<ULONG32>(offset));
    }
    Put<ULONG64>(&repeated, 24, QuadAt(dump, 24) & ~static_cast<ULONG64>(MiniDumpWithFullMemory));
    Put<ULONG32>(&repeated, entry, MemoryListStream);
    Put<ULONG32>(&repeated, entry + 4, static_cast<ULONG32>(4 + 16 * times));
    Put<ULONG32>(&repeated, entry + 8, memoryList);
    return repeated;
}

// The dump as a watcher ended part-way leaves it: every stream before the memory
// written, the memory list's directory entry empty, the file ending there.
std::string CutBeforeMemory(const std::string& dump)
{
    const size_t entry = FindStreamEntry(dump, Memory64ListStreamType);
    const ULONG64 memory = QuadAt(dump, WordAt(dump, entry + 8) + 8);
    std::string cut = dump.substr(0, static_cast<size_t>(memory));
    Put<ULONG32>(&cut, entry, 0);
    Put<ULONG32>(&cut, entry + 4, 0);
    Put<ULONG32>(&cut, entry + 8, 0);
    return cut;
}

// A dump forged to be dear to read: `modules` modules each over the whole address
// space, `ranges` memory ranges of 16 bytes side by side (every fourth one empty),
// its memory full of the annotation block's first word.
std::string MakeCostlyDump(ULONG32 modules, ULONG32 ranges)
{
    const ULONG32 headerBytes = 32;
    const ULONG32 directoryBytes = 3 * 12;
    const ULONG32 exceptionBytes = 168;
    const std::wstring name = L"C:\\forged.exe";
    const ULONG32 nameRva = headerBytes + directoryBytes + exceptionBytes;
    const ULONG32 nameBytes = static_cast<ULONG32>(4 + name.size() * 2);
    const ULONG32 moduleRva = nameRva + nameBytes;
    const ULONG32 moduleBytes = 4 + modules * 108;
    const ULONG32 memoryListRva = moduleRva + moduleBytes;
    const ULONG32 memoryListBytes = 16 + ranges * 16;
    const ULONG64 memoryRva = memoryListRva + memoryListBytes;

    std::string dump;
    Append<ULONG32>(&dump, 0x504D444D);  // "MDMP"
    Append<ULONG32>(&dump, 0xA793);
    Append<ULONG32>(&dump, 3);
    Append<ULONG32>(&dump, headerBytes);
    Append<ULONG32>(&dump, 0);
    Append<ULONG32>(&dump, 1765000000);
    Append<ULONG64>(&dump, 2);  // full memory
    const ULONG32 directory[3][3] = {{6, exceptionBytes, headerBytes + directoryBytes},
                                     {4, moduleBytes, moduleRva},
                                     {Memory64ListStreamType, memoryListBytes, memoryListRva}};
    for (const auto& entry : directory) {
        for (ULONG32 word : entry) {
            Append<ULONG32>(&dump, word);
        }
    }
    std::string exception(exceptionBytes, '\0');
    Put<ULONG32>(&exception, 0, 1);            // thread
    Put<ULONG32>(&exception, 8, 0xC0000005);   // code
    dump += exception;
    Append<ULONG32>(&dump, static_cast<ULONG32>(name.size() * 2));
    dump.append(reinterpret_cast<const char*>(name.data()), name.size() * 2);
    Append<ULONG32>(&dump, modules);
    for (ULONG32 m = 0; m < modules; ++m) {
        std::string module(108, '\0');
        Put<ULONG64>(&module, 0, 0);           // base
        Put<ULONG32>(&module, 8, 0xFFFFFFFF);  // size
        Put<ULONG32>(&module, 20, nameRva);
        dump += module;
    }
    Append<ULONG64>(&dump, ranges);
    Append<ULONG64>(&dump, memoryRva);
    ULONG64 memoryBytes = 0;
    for (ULONG32 r = 0; r < ranges; ++r) {
        const ULONG64 size = r % 4 == 0 ? 0 : 16;
        Append<ULONG64>(&dump, 0x10000 + r * 16ULL);
        Append<ULONG64>(&dump, size);
        memoryBytes += size;
    }
    for (ULONG64 i = 0; i < memoryBytes / 4; ++i) {
        Append<ULONG32>(&dump, 0x4E56524D);
    }
    return dump;
}

}  // namespace

// Annotations travel with every dump of an application that set them: its crash,
// requested and hang dumps all show exactly the last values (set, replaced,
// removed; a quote, a backslash, a line break and a letter outside ASCII), through
// the library's own walk and through the tool's JSON, parsed, and its text, on one
// line; a dump of a program that set none shows none.
TEST_F(ClientTest, AnnotationsTravelWithEveryDump)
{
    const std::string folder = GetProgramFolder();
    const std::string idsPath = folder + "\\annotated.ids";
    MakeFourDumps(" --annotate");
    if (HasFatalFailure()) {
        return;
    }
    const std::map<std::string, std::string> expected = DriverAnnotations();

    DeleteFileA(idsPath.c_str());
    EXPECT_EQ(0u, RunProgram(Driver("find-dumps --ids \"" + idsPath + "\""), 60000));
    const std::vector<std::string> lines = ReadLines(idsPath);
    ASSERT_EQ(3u, lines.size()) << ReadWholeFile(idsPath);
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(expected, ParseLineAnnotations(line));
    }

    const std::string output = OwnFile("dumpinfo.txt");
    const std::string tool = "\"" + folder + "\\MaroventDumpInfo.exe\"";
    EXPECT_EQ(0u, RunProgramWithOutput(tool + " --json", output, 60000));
    const nlohmann::json listed = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(listed.is_array() && listed.size() == 4) << ReadWholeFile(output);
    for (const auto& dump : listed) {
        SCOPED_TRACE(dump.at("number").get<int>());
        ASSERT_TRUE(dump.contains("annotations") && dump.at("annotations").is_object());
        EXPECT_EQ(dump.at("number").get<int>() == 4 ? ANNOTATIONS() : expected,
                  JsonAnnotations(dump));
    }
    EXPECT_EQ(0u, RunProgramWithOutput(tool, output, 60000));
    const std::vector<std::string> text = ReadLines(output);
    ASSERT_EQ(4u, text.size()) << ReadWholeFile(output);
    for (const std::string& line : text) {
        const bool ours = line.find("HandoffDriver.exe") != std::string::npos;
        EXPECT_EQ(ours, line.find("note=a \"quote\", a \\ backslash,\\x0aa line break and caf\xc3\xa9") !=
                            std::string::npos)
            << line;
    }
    DeleteFileA(output.c_str());
    DeleteFileA(idsPath.c_str());
}

// Nothing in a dump is trusted: a block whose signature stands where its own
// address says it does not, an entry whose length passes its bound, an entry count
// over the bound or past the block's memory gives no annotations (the dump is
// still listed, and nothing faults). The unchanged copy shows them: the block
// was found where it was patched.
TEST_F(ClientTest, ForgedAnnotationBlocksGiveNoAnnotations)
{
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    EXPECT_EQ(fault, RunProgram(Driver("access-violation --annotate"), 120000));
    const std::string real = ReadWholeFile(DumpName(1));
    const size_t block = FindAnnotationBlock(real);
    ASSERT_NE(std::string::npos, block);
    const size_t firstEntry = block + BlockEntriesOffset;
    const struct {
        const char* what;
        size_t offset;  // where the patch goes; npos for none
        ULONG32 value;
        bool annotated;
    } cases[] = {
        {"the block as written", std::string::npos, 0, true},
        {"its own address not where it lies", block + 12, 0x10000, false},
        {"its own address one word off", block + 12, 0, false},
        {"an entry's value length past its bound", firstEntry + 8, 1025, false},
        {"an entry's key length past its bound", firstEntry + 4, 0x7FFFFFFF, false},
        {"an entry count over the bound", block + 20, 65, false},
        {"an entry count far past the memory", block + 20, 0x7FFFFFFF, false},
        {"another entry size", block + 16, 1108, false},
    };
    const std::string output = OwnFile("dumpinfo.txt");
    const std::string tool = "\"" + GetProgramFolder() + "\\MaroventDumpInfo.exe\"";
    const std::string forged = GetProgramFolder() + "\\forged-annotations";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveFolder(forged);
        CreateDirectoryA(forged.c_str(), NULL);
        std::string copy = real;
        if (c.offset != std::string::npos) {
            ULONG32 value = c.value;
            if (c.offset == block + 12 && value == 0) {
                value = *reinterpret_cast<const ULONG32*>(real.data() + block + 12) + 4;
            }
            memcpy(&copy[c.offset], &value, sizeof(value));
        }
        ASSERT_TRUE(WriteBytes(DumpFileName(forged, 1), copy));
        EXPECT_EQ(0u, RunProgramWithOutput(tool + " --json \"" + forged + "\"", output, 60000));
        const nlohmann::json listed = ParseJson(ReadWholeFile(output));
        ASSERT_TRUE(listed.is_array() && listed.size() == 1) << ReadWholeFile(output);
        EXPECT_EQ(c.annotated ? DriverAnnotations() : ANNOTATIONS(),
                  JsonAnnotations(listed[0]));
    }

    // Rewritten by any local user, a dump must still cost no more than its size
    // to read: thousands of modules over everything and tens of thousands of
    // ranges (a quarter of them empty), full of signatures, are read in moments
    // (every module paired with every range would take hours).
    RemoveFolder(forged);
    CreateDirectoryA(forged.c_str(), NULL);
    ASSERT_TRUE(WriteBytes(DumpFileName(forged, 1), MakeCostlyDump(2000, 40000)));
    const DWORD reading = GetTickCount();
    EXPECT_EQ(0u, RunProgramWithOutput(tool + " --json \"" + forged + "\"", output, 60000));
    const DWORD costlyMs = GetTickCount() - reading;
    nlohmann::json costly = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(costly.is_array() && costly.size() == 1) << ReadWholeFile(output);
    EXPECT_EQ(ANNOTATIONS(), JsonAnnotations(costly[0]));

    // The block's memory in ranges of a page each, side by side: still one block.
    RemoveFolder(forged);
    CreateDirectoryA(forged.c_str(), NULL);
    ASSERT_TRUE(WriteBytes(DumpFileName(forged, 1), SplitMemoryAcross(real, block, block + BlockEntriesOffset + 64 * 1104)));
    EXPECT_EQ(0u, RunProgramWithOutput(tool + " --json \"" + forged + "\"", output, 60000));
    costly = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(costly.is_array() && costly.size() == 1) << ReadWholeFile(output);
    EXPECT_EQ(DriverAnnotations(), JsonAnnotations(costly[0])) << "the block split across ranges";

    // Against the same tool listing the real dump, in this run: a process start
    // under emulation on a busy machine is most of either.
    RemoveFolder(forged);
    CreateDirectoryA(forged.c_str(), NULL);
    ASSERT_TRUE(WriteBytes(DumpFileName(forged, 1), real));
    const DWORD plainStarted = GetTickCount();
    EXPECT_EQ(0u, RunProgramWithOutput(tool + " --json \"" + forged + "\"", output, 60000));
    const DWORD plainMs = GetTickCount() - plainStarted;
    EXPECT_LT(costlyMs, 5 * plainMs + 5000) << "the real dump took " << plainMs << " ms";

    // A memory list that names the block's bytes again and again, more bytes in
    // all than the file holds: its memory is no memory (read, it would cost the
    // claim, not the size).
    RemoveFolder(forged);
    CreateDirectoryA(forged.c_str(), NULL);
    ASSERT_TRUE(WriteBytes(DumpFileName(forged, 1), RepeatMemory(real, block)));
    EXPECT_EQ(0u, RunProgramWithOutput(tool + " --json \"" + forged + "\"", output, 60000));
    costly = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(costly.is_array() && costly.size() == 1) << ReadWholeFile(output);
    EXPECT_EQ(ANNOTATIONS(), JsonAnnotations(costly[0])) << "memory claimed over and over was read";

    // A watcher ended part-way leaves a dump without its memory: no dump at all.
    RemoveFolder(forged);
    CreateDirectoryA(forged.c_str(), NULL);
    ASSERT_TRUE(WriteBytes(DumpFileName(forged, 1), CutBeforeMemory(real)));
    EXPECT_EQ(3u, RunProgramWithOutput(tool + " --json \"" + forged + "\"", output, 60000));
    costly = ParseJson(ReadWholeFile(output));
    EXPECT_TRUE(costly.is_array() && costly.empty()) << ReadWholeFile(output);

    RemoveFolder(forged);
    DeleteFileA(output.c_str());
}

namespace {

// One breadcrumb as the tests compare them: category, message, thread.
struct CRUMB {
    std::string Category;
    std::string Message;
    int Thread;
    bool operator==(const CRUMB& other) const
    {
        return Category == other.Category && Message == other.Message && Thread == other.Thread;
    }
};

std::vector<CRUMB> JsonBreadcrumbs(const nlohmann::json& crumbs)
{
    std::vector<CRUMB> listed;
    for (const auto& crumb : crumbs) {
        listed.push_back({crumb.at("category").get<std::string>(), crumb.at("message").get<std::string>(),
                          crumb.at("thread").get<int>()});
    }
    return listed;
}

// The breadcrumbs of a line of find-dumps: " crumbs:" CATEGORY/MESSAGE/THREAD; ...
std::vector<CRUMB> LineBreadcrumbs(const std::string& line)
{
    std::vector<CRUMB> listed;
    const size_t from = line.find(" crumbs:");
    const size_t to = line.find(' ', from + 1);
    std::stringstream crumbs(line.substr(from + 8, to - from - 8));
    for (std::string crumb; std::getline(crumbs, crumb, ';');) {
        const size_t first = crumb.find('/');
        const size_t second = crumb.find('/', first + 1);
        listed.push_back({FromHex(crumb.substr(0, first)), FromHex(crumb.substr(first + 1, second - first - 1)),
                          atoi(crumb.c_str() + second + 1)});
    }
    return listed;
}

// Where a dump's breadcrumb ring lies in the file: its two signature words, then
// a version, its own address, an entry size of 316 and a count of 100.
size_t FindBreadcrumbRing(const std::string& dump)
{
    const std::string signature("MRVNCRMB", 8);
    for (size_t at = dump.find(signature); at != std::string::npos; at = dump.find(signature, at + 1)) {
        if (at + 24 <= dump.size() && WordAt(dump, at + 16) == 316 && WordAt(dump, at + 20) == 100) {
            return at;
        }
    }
    return std::string::npos;
}

}  // namespace

// Breadcrumbs travel with every dump: the find record and the tool's JSON agree
// on each (its category, "" where none was given, its message, its thread), a
// text longer than its bound is cut where a two-byte letter would straddle it,
// the newest 100 are kept of more, in the order they were added; the text output
// shows them under their dump. A ring forged in a dump (its count, a length, a
// sequence not its entry's, sequences no writer leaves) gives no breadcrumbs.
TEST_F(ClientTest, BreadcrumbsTravelWithEveryDump)
{
    const std::string idsPath = OwnFile("crumbs.ids");
    ASSERT_EQ(0u, RunProgram(Driver("breadcrumbs"), 120000));
    const std::string output = OwnFile("dumpinfo.txt");
    const std::string tool = "\"" + GetProgramFolder() + "\\MaroventDumpInfo.exe\"";
    ASSERT_EQ(0u, RunProgramWithOutput(tool + " --json", output, 60000));
    const nlohmann::json listed = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(listed.is_array() && listed.size() == 2) << ReadWholeFile(output);
    // Newest first: dump 2, then dump 1.
    const int thread = listed[1].at("thread").get<int>();
    const std::vector<CRUMB> first = JsonBreadcrumbs(listed[1].at("breadcrumbs"));
    const std::vector<CRUMB> expected = {
        {"", "no category", thread},
        {std::string(32, 'c'), std::string(255, 'a'), thread},
        {"cat", "caf\xc3\xa9 \"quote\" \\ line\nbreak", thread},
        {"\x1b[2J", "a terminal's escape", thread},
    };
    EXPECT_TRUE(first == expected) << listed[1].at("breadcrumbs").dump();
    const std::vector<CRUMB> second = JsonBreadcrumbs(listed[0].at("breadcrumbs"));
    ASSERT_EQ(100u, second.size());
    for (size_t i = 0; i < second.size(); ++i) {
        EXPECT_EQ("m" + std::to_string(50 + i), second[i].Message);
    }
    for (const auto& crumb : listed[1].at("breadcrumbs")) {
        const std::string time = crumb.at("time").get<std::string>();
        EXPECT_TRUE(time.size() == 24 && time[10] == 'T' && time[19] == '.' && time[23] == 'Z') << time;
    }

    DeleteFileA(idsPath.c_str());
    ASSERT_EQ(0u, RunProgram(Driver("find-dumps --ids \"" + idsPath + "\""), 60000));
    const std::vector<std::string> lines = ReadLines(idsPath);
    ASSERT_EQ(2u, lines.size());
    EXPECT_TRUE(LineBreadcrumbs(lines[1]) == first) << lines[1];
    EXPECT_TRUE(LineBreadcrumbs(lines[0]) == second);
    DeleteFileA(idsPath.c_str());

    ASSERT_EQ(0u, RunProgramWithOutput(tool, output, 60000));
    const std::string text = ReadWholeFile(output);
    EXPECT_NE(std::string::npos, text.find("  [cat] caf\xc3\xa9 \"quote\" \\ line\\x0abreak")) << text;
    EXPECT_NE(std::string::npos, text.find("  thread " + std::to_string(thread) + "  no category")) << text;
    // A category is text for a terminal like the rest: its escapes never reach it.
    EXPECT_NE(std::string::npos, text.find("  [\\x1b[2J] a terminal's escape")) << text;
    EXPECT_EQ(std::string::npos, text.find('\x1b')) << "a raw escape in the tool's text";

    // Forged rings, each in a copy of dump 1 of a folder of its own.
    const std::string real = ReadWholeFile(DumpName(1));
    const size_t ring = FindBreadcrumbRing(real);
    ASSERT_NE(std::string::npos, ring);
    const size_t entries = ring + (WordAt(real, ring + 8) == 2 ? 32 : 24);
    // The first whole entry (the ring's entries are filled from 1 on).
    size_t whole = entries;
    while (whole < entries + 100 * 316 && (WordAt(real, whole) == 0 || WordAt(real, whole) % 2 != 0)) {
        whole += 316;
    }
    const ULONG32 sequence = WordAt(real, whole);
    const struct {
        const char* what;
        std::vector<std::pair<size_t, ULONG32>> patches;  // offset, word
    } forgeries[] = {
        {"a count that is not the ring's", {{ring + 20, 99}}},
        {"a message longer than its bound", {{whole + 20, 257}}},
        {"a category longer than its bound", {{whole + 16, 33}}},
        {"a category of a mebibyte", {{whole + 16, 0x100000}}},
        {"a sequence not its entry's", {{whole, sequence + 100}, {whole + 312, sequence + 100}}},
        {"sequences no writer leaves", {{whole, sequence + 2000000}, {whole + 312, sequence + 2000000}}},
    };
    const std::string forged = GetProgramFolder() + "\\forged-breadcrumbs";
    // The ring's memory in ranges of a page each, side by side: still the same ring.
    RemoveFolder(forged);
    CreateDirectoryA(forged.c_str(), NULL);
    ASSERT_TRUE(WriteBytes(DumpFileName(forged, 1), SplitMemoryAcross(real, ring, entries + 100 * 316)));
    EXPECT_EQ(0u, RunProgramWithOutput(tool + " --json \"" + forged + "\"", output, 60000));
    const nlohmann::json split = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(split.is_array() && split.size() == 1) << ReadWholeFile(output);
    EXPECT_TRUE(JsonBreadcrumbs(split[0].at("breadcrumbs")) == first) << "the ring split across ranges";
    for (const auto& f : forgeries) {
        SCOPED_TRACE(f.what);
        std::string copy = real;
        for (const auto& patch : f.patches) {
            Put<ULONG32>(&copy, patch.first, patch.second);
        }
        RemoveFolder(forged);
        CreateDirectoryA(forged.c_str(), NULL);
        ASSERT_TRUE(WriteBytes(DumpFileName(forged, 1), copy));
        EXPECT_EQ(0u, RunProgramWithOutput(tool + " --json \"" + forged + "\"", output, 60000));
        const nlohmann::json read = ParseJson(ReadWholeFile(output));
        ASSERT_TRUE(read.is_array() && read.size() == 1) << ReadWholeFile(output);
        EXPECT_TRUE(read[0].at("breadcrumbs").empty()) << read[0].at("breadcrumbs").dump();
        EXPECT_EQ(JsonAnnotations(listed[1]), JsonAnnotations(read[0])) << "the annotations suffered";
    }
    RemoveFolder(forged);
    DeleteFileA(output.c_str());
}

// Four threads add breadcrumbs without pause while three dumps are written: every
// breadcrumb a dump shows is whole (one letter throughout, its own thread's
// category), each thread's in the order it added them, 100 at most.
TEST_F(ClientTest, BreadcrumbsAreNeverTornWhileThreadsAdd)
{
    ASSERT_EQ(0u, RunProgram(Driver("breadcrumbs-during-request"), 120000));
    const std::string output = OwnFile("dumpinfo.txt");
    ASSERT_EQ(0u, RunProgramWithOutput("\"" + GetProgramFolder() + "\\MaroventDumpInfo.exe\" --json", output, 60000));
    const nlohmann::json listed = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(listed.is_array() && listed.size() == 3) << ReadWholeFile(output);
    for (const auto& dump : listed) {
        SCOPED_TRACE(dump.at("number").get<int>());
        const std::vector<CRUMB> crumbs = JsonBreadcrumbs(dump.at("breadcrumbs"));
        EXPECT_GT(crumbs.size(), 0u);
        EXPECT_LE(crumbs.size(), 100u);
        std::map<std::string, long> lastCount;
        std::map<std::string, int> threadOf;
        for (const CRUMB& crumb : crumbs) {
            ASSERT_EQ(2u, crumb.Category.size()) << crumb.Category;
            const char letter = static_cast<char>('a' + (crumb.Category[1] - '0'));
            ASSERT_GT(crumb.Message.size(), 201u);
            EXPECT_EQ(std::string(200, letter), crumb.Message.substr(0, 200)) << "a torn breadcrumb";
            const long count = atol(crumb.Message.c_str() + 201);
            if (lastCount.count(crumb.Category) != 0) {
                EXPECT_GT(count, lastCount[crumb.Category]) << crumb.Category << " out of order";
                EXPECT_EQ(threadOf[crumb.Category], crumb.Thread);
            }
            lastCount[crumb.Category] = count;
            threadOf[crumb.Category] = crumb.Thread;
        }
    }
    DeleteFileA(output.c_str());
}

// The ring keeps the newest events whatever the scheduler does and however many
// came before: a writer held between its ticket and its claim while 150 others
// are added, through the round of tickets, never overwrites a newer one, and the
// dump lists the newest 100 in the order they were added.
TEST_F(ClientTest, BreadcrumbsKeepTheNewestThroughTheRoundAndAHeldWriter)
{
    ASSERT_EQ(0u, RunProgram(Driver("breadcrumbs-held-writer"), 120000));
    const std::string output = OwnFile("dumpinfo.txt");
    ASSERT_EQ(0u, RunProgramWithOutput("\"" + GetProgramFolder() + "\\MaroventDumpInfo.exe\" --json", output, 60000));
    const nlohmann::json listed = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(listed.is_array() && listed.size() == 1) << ReadWholeFile(output);
    const std::vector<CRUMB> crumbs = JsonBreadcrumbs(listed[0].at("breadcrumbs"));
    std::vector<std::string> messages;
    for (const CRUMB& crumb : crumbs) {
        messages.push_back(crumb.Message);
    }
    std::vector<std::string> newest;
    for (int i = 50; i < 150; ++i) {
        newest.push_back("event " + std::to_string(i));
    }
    EXPECT_EQ(newest, messages);
    DeleteFileA(output.c_str());
}

// A dump taken while a writer is half-way through its entry (its category in,
// its message not) shows every whole event and not that one.
TEST_F(ClientTest, BreadcrumbsHalfWrittenAreLeftOut)
{
    ASSERT_EQ(0u, RunProgram(Driver("breadcrumbs-held-mid-fill"), 120000));
    const std::string output = OwnFile("dumpinfo.txt");
    ASSERT_EQ(0u, RunProgramWithOutput("\"" + GetProgramFolder() + "\\MaroventDumpInfo.exe\" --json", output, 60000));
    const nlohmann::json listed = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(listed.is_array() && listed.size() == 1) << ReadWholeFile(output);
    std::vector<std::string> messages;
    for (const CRUMB& crumb : JsonBreadcrumbs(listed[0].at("breadcrumbs"))) {
        messages.push_back(crumb.Category + ": " + crumb.Message);
    }
    EXPECT_EQ((std::vector<std::string>{"main: event 0", "main: event 1", "main: event 2", "main: event 3",
                                        "main: event 4"}),
              messages);
    DeleteFileA(output.c_str());
}

// Annotations set from four threads as fast as they can (three of them removing
// their key before each new value) while a dump on request is written: every
// value it shows is one that was set (one letter, repeated), never a mix of two;
// a key removed and set again never takes its old sequence number. And the bounds: refused calls change nothing, and a table
// filled to its bound (the longest key and value included) is in the dump whole.
TEST_F(ClientTest, AnnotationsAreNeverTornAndKeepTheirBounds)
{
    const std::string output = OwnFile("dumpinfo.txt");
    const std::string tool = "\"" + GetProgramFolder() + "\\MaroventDumpInfo.exe\" --json";
    EXPECT_EQ(0u, RunProgram(Driver("annotate-during-request"), 120000));
    EXPECT_EQ(0u, RunProgramWithOutput(tool, output, 60000));
    nlohmann::json listed = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(listed.is_array() && listed.size() == 1) << ReadWholeFile(output);
    EXPECT_NE(std::string::npos, FindAnnotationBlock(ReadWholeFile(DumpName(1))));
    for (const auto& dump : listed) {
        // Every key may be caught being written (then it is left out), but the
        // block must be there to read.
        const std::map<std::string, std::string> raced = JsonAnnotations(dump);
        for (const auto& annotation : raced) {
            SCOPED_TRACE(annotation.first);
            ASSERT_EQ(1000u, annotation.second.size());
            EXPECT_EQ(std::string(1000, annotation.second[0]), annotation.second) << "a torn value";
        }
    }

    // Whether a dump catches a key between its removal and its new value is a
    // matter of timing; what keeps such a dump from showing a mix is that the
    // entry never takes a sequence number again: a key removed and set again
    // shows under another number than before.
    RemoveFolder(dumpFolder_);
    EXPECT_EQ(0u, RunProgram(Driver("annotate-again-after-removal"), 120000));
    std::vector<LONG> sequences;
    for (int number = 1; number <= 2; ++number) {
        const std::string dump = ReadWholeFile(DumpName(number));
        const size_t block = FindAnnotationBlock(dump);
        ASSERT_NE(std::string::npos, block) << "dump " << number;
        for (size_t entry = block + BlockEntriesOffset; entry + 1104 <= block + BlockEntriesOffset + 64 * 1104;
             entry += 1104) {
            if (WordAt(dump, entry + 4) == 5 && dump.compare(entry + 12, 5, "again") == 0) {
                sequences.push_back(static_cast<LONG>(WordAt(dump, entry)));
                EXPECT_EQ(WordAt(dump, entry), WordAt(dump, entry + 1100)) << "dump " << number;
            }
        }
    }
    ASSERT_EQ(2u, sequences.size());
    EXPECT_NE(sequences[0], sequences[1]) << "the entry took its old sequence number again";
    EXPECT_EQ(0, sequences[1] % 2);

    RemoveFolder(dumpFolder_);
    EXPECT_EQ(0u, RunProgram(Driver("annotation-bounds"), 120000));
    EXPECT_EQ(0u, RunProgramWithOutput(tool, output, 60000));
    listed = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(listed.is_array() && listed.size() == 1) << ReadWholeFile(output);
    const std::map<std::string, std::string> full = JsonAnnotations(listed[0]);
    EXPECT_EQ(64u, full.size());
    EXPECT_EQ(std::string(1024, 'v'), full.count(std::string(64, 'k')) ? full.at(std::string(64, 'k')) : "");
    EXPECT_EQ("replaced in a full table", full.count("key1") ? full.at("key1") : "");
    EXPECT_EQ(0u, full.count("one too many"));
    EXPECT_EQ(0u, full.count("key"));
    DeleteFileA(output.c_str());
}

namespace {

// Waits until the driver at `path` has said it holds the section.
bool WaitForHolder(const std::string& path)
{
    for (int wait = 0; wait < 300 && ReadLines(path).empty(); ++wait) {
        Sleep(100);
    }
    return ReadLines(path).size() == 1;
}

}  // namespace

// Every instance of the application in one session gets its dumps: instances
// share the section and take turns in it. Each row starts the instances, lets a
// named event go (they fault or ask for a dump at once, together), and expects one
// complete dump of each that has one, naming its own process, a thread of it and
// its own code: a second instance beside a first that goes on; two that crash
// together (one waits while the other's dump is written); one whose first
// instance has ended; a dump on request in one while another crashes;
// a crash after the instance holding the section was killed. Then an instance that
// holds the section for good (hung) costs another's crash only its bounded wait.
TEST_F(ClientTest, EveryInstanceOfTheApplicationGetsItsDumps)
{
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const char* eventName = "Local\\MaroventTestInstancesGo";
    const std::string onEvent = std::string(" --event ") + eventName;
    const std::string idsPath = GetProgramFolder() + "\\instances.ids";
    enum BEFORE { NOTHING, END_FIRST, KILL_HOLDER };
    const struct {
        const char* what;
        std::vector<std::string> instances;  // the driver's arguments, one per instance
        std::vector<DWORD> codes;            // each one's dump code; 0: it has none
        BEFORE before;                       // what becomes of the first instance before the event
        int rounds;
    } cases[] = {
        {"a second instance beside a first that goes on", {"wait", "crash-on-event" + onEvent}, {0, fault}, NOTHING, 1},
        {"two instances crashing together", {"crash-on-event" + onEvent, "crash-on-event" + onEvent}, {fault, fault},
         NOTHING, 2},
        {"the first instance has ended", {"wait", "crash-on-event" + onEvent}, {0, fault}, END_FIRST, 1},
        {"a dump on request in one while another crashes",
         {"request-on-event --allocate 64" + onEvent, "crash-on-event" + onEvent},
         {MAROVENT_EXCEPTION_REQUESTED, fault}, NOTHING, 2},
        {"the instance holding the section was killed",
         {"hold-handoff-lock --ids \"" + idsPath + "\"", "crash-on-event" + onEvent}, {0, fault}, KILL_HOLDER, 1},
    };
    HANDLE go = CreateEventA(NULL, TRUE, FALSE, eventName);
    ASSERT_NE(go, nullptr);
    for (const auto& c : cases) {
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(testing::Message() << c.what << ", round " << round + 1);
            RemoveFolder(dumpFolder_);
            DeleteFileA(idsPath.c_str());
            ResetEvent(go);
            std::vector<PROCESS_INFORMATION> started(c.instances.size());
            for (size_t i = 0; i < c.instances.size(); ++i) {
                ASSERT_TRUE(StartProgram(Driver(c.instances[i]), &started[i]));
                if (c.before == KILL_HOLDER && i == 0) {
                    ASSERT_TRUE(WaitForHolder(idsPath)) << "the first instance never held the section";
                }
                // Installed and ready before the next one starts.
                EXPECT_EQ(1, WaitForWatcherCount(1, started[i].dwProcessId)) << "instance " << i << " is not ready";
            }
            if (c.before != NOTHING) {
                TerminateProcess(started[0].hProcess, 9);
                EXPECT_EQ(9u, WaitForExitCode(&started[0], 60000));
            }
            SetEvent(go);
            std::map<DWORD, DWORD> codeOf;  // process id: the code of its one dump
            for (size_t i = 0; i < started.size(); ++i) {
                if (c.codes[i] != 0) {
                    codeOf[started[i].dwProcessId] = c.codes[i];
                }
            }
            for (size_t i = c.before != NOTHING ? 1 : 0; i < started.size(); ++i) {
                if (c.codes[i] == 0) {
                    TerminateProcess(started[i].hProcess, 9);
                    WaitForExitCode(&started[i], 60000);
                } else {
                    // A process that asked for a dump goes on and exits 0.
                    const DWORD exitCode = c.codes[i] == MAROVENT_EXCEPTION_REQUESTED ? 0 : c.codes[i];
                    EXPECT_EQ(exitCode, WaitForExitCode(&started[i], 180000)) << "instance " << i;
                }
            }
            std::map<DWORD, int> dumpsOf;
            for (int number = 1; FileExists(DumpName(number)); ++number) {
                DUMP_EXCEPTION owner;
                ASSERT_TRUE(ReadDumpException(DumpName(number), &owner)) << "dump " << number << " is not complete";
                ++dumpsOf[owner.ProcessId];
                ASSERT_TRUE(codeOf.count(owner.ProcessId) != 0)
                    << "dump " << number << " names process " << owner.ProcessId;
                EXPECT_EQ(codeOf[owner.ProcessId], owner.Code) << "dump " << number;
                EXPECT_TRUE(owner.ThreadListed) << "dump " << number;
            }
            for (const auto& expected : codeOf) {
                EXPECT_EQ(1, dumpsOf[expected.first]) << "dumps of process " << expected.first;
            }
        }
    }

    // Instances queued ahead of a crash, each holding the section for longer than
    // half the bound of a wait (shortened here to 3 s) and together for longer
    // than the whole: the queue moves, so the crash waits on and gets its dump.
    {
        RemoveFolder(dumpFolder_);
        DeleteFileA(idsPath.c_str());
        HANDLE release1 = CreateEventA(NULL, TRUE, FALSE, "Local\\MaroventTestRelease1");
        HANDLE release2 = CreateEventA(NULL, TRUE, FALSE, "Local\\MaroventTestRelease2");
        ResetEvent(go);
        PROCESS_INFORMATION first, second, crashing;
        ASSERT_TRUE(StartProgram(Driver("hold-handoff-lock --event Local\\MaroventTestRelease1 --ids \"" + idsPath +
                                        "\""),
                                 &first));
        ASSERT_TRUE(WaitForHolder(idsPath)) << "the first instance never held the section";
        DeleteFileA(idsPath.c_str());
        ASSERT_TRUE(StartProgram(Driver("hold-handoff-lock --event Local\\MaroventTestRelease2 --ids \"" + idsPath +
                                        "\""),
                                 &second));
        ASSERT_TRUE(StartProgram(Driver("crash-on-event --lock-wait 3000" + onEvent), &crashing));
        EXPECT_EQ(1, WaitForWatcherCount(1, crashing.dwProcessId)) << "the crashing instance is not ready";
        SetEvent(go);
        Sleep(1000);  // the crash waits for the lock now, behind the two
        SetEvent(release1);
        EXPECT_TRUE(WaitForHolder(idsPath)) << "the second instance never held the section";
        Sleep(3000);  // past the first round of the crash's wait
        SetEvent(release2);
        EXPECT_EQ(0u, WaitForExitCode(&first, 60000));
        EXPECT_EQ(0u, WaitForExitCode(&second, 60000));
        EXPECT_EQ(fault, WaitForExitCode(&crashing, 60000));
        DUMP_EXCEPTION owner;
        EXPECT_TRUE(ReadDumpException(DumpName(1), &owner)) << "the crash after the queue has no dump";
        EXPECT_EQ(fault, owner.Code);
        CloseHandle(release1);
        CloseHandle(release2);
    }

    // An instance hung while it holds the section: another's crash waits its bound
    // (shortened here to 3 s), then ends with its code and no dump.
    RemoveFolder(dumpFolder_);
    DeleteFileA(idsPath.c_str());
    PROCESS_INFORMATION holder;
    ASSERT_TRUE(StartProgram(Driver("hold-handoff-lock --ids \"" + idsPath + "\""), &holder));
    ASSERT_TRUE(WaitForHolder(idsPath)) << "the first instance never held the section";
    const DWORD crashed = GetTickCount();
    EXPECT_EQ(fault, RunProgram(Driver("access-violation --lock-wait 3000"), 240000));
    EXPECT_LT(GetTickCount() - crashed, 120000u);
    EXPECT_FALSE(FileExists(DumpName(1)));
    TerminateProcess(holder.hProcess, 9);
    WaitForExitCode(&holder, 60000);
    CloseHandle(go);
    DeleteFileA(idsPath.c_str());
    EXPECT_EQ(0, WaitForWatcherCount(0));
}

// A section or hand-off lock in the session that another token made is never
// shared: its owner is not the one this token names on what it shares (a normal
// token its user, an elevated one its default owner, the Administrators group for
// an elevated administrator). Each row hands over the object as the other kind
// of token would have made it, and install must refuse it and leave nothing.
TEST_F(ClientTest, EveryInstanceRefusesAnotherTokensObjects)
{
    TOKEN_OWNERS owners;
    ASSERT_TRUE(ReadTokenOwners(&owners));
    // The other kind of token's owner: Administrators where ours is the user's
    // own SID, and the user's own where ours is a group.
    BYTE administrators[SECURITY_MAX_SID_SIZE];
    DWORD administratorsSize = sizeof(administrators);
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, NULL, administrators, &administratorsSize));
    const PSID other = EqualSid(owners.SharedSid, owners.UserSid) ? static_cast<PSID>(administrators) : owners.UserSid;
    // Open to everybody (a NULL access list), so that only its owner can keep
    // install from sharing it.
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, other, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, NULL, FALSE));
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &descriptor, FALSE};
    for (const bool section : {true, false}) {
        SCOPED_TRACE(section ? "the section" : "the hand-off lock");
        HANDLE object = section ? CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, 0x100000,
                                                     MAROVENT_HANDOFF_MAPPING_NAME)
                                : CreateMutexA(&attributes, FALSE, MAROVENT_HANDOFF_LOCK_NAME);
        ASSERT_NE(nullptr, object);
        ASSERT_NE(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
        // The owner must have been kept as given, or the row proves nothing.
        PSID owner = NULL;
        PSECURITY_DESCRIPTOR kept = NULL;
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
                  GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, NULL, NULL, NULL,
                                  &kept));
        EXPECT_TRUE(owner != NULL && EqualSid(owner, other)) << "the system did not keep the owner given";
        LocalFree(kept);
        EXPECT_EQ(1u, RunProgram(Driver("install"), 60000)) << "install shared another token's object";
        CloseHandle(object);
    }
    EXPECT_EQ(0u, RunProgram(Driver("install"), 60000)) << "install refused when nothing was there";
    EXPECT_EQ(0, WaitForWatcherCount(0));
}

// Uploads, against the crash server on loopback that tests/upload-check.sh runs
// beside this part of the suite (tests/crash-receiver.py): it keeps every request
// it receives, parsed by a library of its own, under its state folder, and answers
// each as the first line of its plan says.
namespace {

std::string GetUploadState()
{
    const char* state = getenv("MAROVENT_TEST_UPLOAD_STATE");
    std::string path = state != NULL ? std::string("Z:") + state : std::string();
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::string GetUploadUrl()
{
    const char* port = getenv("MAROVENT_TEST_UPLOAD_PORT");
    return std::string("http://127.0.0.1:") + (port != NULL ? port : "0") + "/submit";
}

// How many requests the server has received.
int CountUploadRequests()
{
    int count = 0;
    while (FileExists(GetUploadState() + "\\requests\\" + std::to_string(count + 1) + "\\request.json")) {
        ++count;
    }
    return count;
}

nlohmann::json ReadUploadRequest(int number)
{
    return ParseJson(ReadWholeFile(GetUploadState() + "\\requests\\" + std::to_string(number) + "\\request.json"));
}

// A fresh start: no dumps, no requests, no plan, nothing remembered as sent.
void ForgetUploads(const std::string& dumpFolder)
{
    RemoveFolder(dumpFolder);
    RemoveFolder(GetUploadState() + "\\requests");
    DeleteFileA((GetUploadState() + "\\plan").c_str());
    char local[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("LOCALAPPDATA", local, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        RemoveFolder(std::string(local) + "\\MaroventCrashUploads");
    }
}

void SetUploadPlan(const std::vector<std::string>& plan)
{
    std::string text;
    for (const std::string& line : plan) {
        text += line + "\n";
    }
    WriteBytes(GetUploadState() + "\\plan", text);
}

// The report id that the find call shows for each dump ("-" for none), newest first.
std::vector<std::string> FindUploadIds(const std::string& driver, const std::string& idsPath)
{
    std::vector<std::string> ids;
    DeleteFileA(idsPath.c_str());
    if (RunProgram(driver + " find-dumps --ids \"" + idsPath + "\"", 60000) == 0) {
        for (const std::string& line : ReadLines(idsPath)) {
            const size_t at = line.rfind(" upload:");
            ids.push_back(at == std::string::npos ? "?" : line.substr(at + 8));
        }
    }
    DeleteFileA(idsPath.c_str());
    return ids;
}

// The report id that this user's upload record holds for dump `number` ("-" for
// none): the record's own lines, "dump", the dump's key (its number first), the
// state, tries, next try, the id.
std::string ReadRecordedUploadId(int number)
{
    char local[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("LOCALAPPDATA", local, MAX_PATH);
    const std::string record = length > 0 && length < MAX_PATH
                                   ? ReadWholeFile(std::string(local) + "\\MaroventCrashUploads\\uploads.txt")
                                   : std::string();
    const std::string prefix = "dump\t" + std::to_string(number) + "-";
    size_t start = 0;
    while (start < record.size()) {
        size_t end = record.find('\n', start);
        end = end == std::string::npos ? record.size() : end;
        const std::string line = record.substr(start, end - start);
        if (line.compare(0, prefix.size(), prefix) == 0 && line.find("\taccepted\t") != std::string::npos) {
            return line.substr(line.rfind('\t') + 1);
        }
        start = end + 1;
    }
    return "-";
}

}  // namespace

// The reduced dump of a crash: small whatever the full one holds, and the same
// crash to the system's own reader (exception, thread, modules, the memory at the
// fault), to the tool (annotations included) and, through a fixture, to LLDB
// (a requested dump's reduced dump, stopped in the function that asked, called
// from main). Made new only, never over a file; refused for a dump cut short.
TEST_F(ClientTest, ReducedDumpsAreSmallAndWhole)
{
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const std::string folder = GetProgramFolder();
    const std::string reduced = OwnFile("reduced.dmp");
    DeleteFileA(reduced.c_str());
    EXPECT_EQ(fault, RunProgram(Driver("access-violation --annotate"), 120000));
    EXPECT_EQ(0u, RunProgram(Driver("reduce-dump --number 1 --to \"" + reduced + "\""), 60000));
    const std::string full = ReadWholeFile(DumpName(1));
    const std::string small = ReadWholeFile(reduced);
    ASSERT_FALSE(small.empty());
    EXPECT_LT(small.size(), 1024u * 1024u) << "the reduced dump grows with the process";
    EXPECT_LT(small.size() * 20, full.size());

    DUMP_VIEW fullView;
    DUMP_VIEW smallView;
    ASSERT_TRUE(OpenDump(DumpName(1), &fullView));
    ASSERT_TRUE(OpenDump(reduced, &smallView));
    const auto* fullException = static_cast<const MINIDUMP_EXCEPTION_STREAM*>(ReadStream(fullView, ExceptionStream));
    const auto* smallException = static_cast<const MINIDUMP_EXCEPTION_STREAM*>(ReadStream(smallView, ExceptionStream));
    const auto* fullThreads = static_cast<const MINIDUMP_THREAD_LIST*>(ReadStream(fullView, ThreadListStream));
    const auto* smallThreads = static_cast<const MINIDUMP_THREAD_LIST*>(ReadStream(smallView, ThreadListStream));
    const auto* memory = static_cast<const MINIDUMP_MEMORY_LIST*>(ReadStream(smallView, MemoryListStream));
    const auto* system = static_cast<const MINIDUMP_SYSTEM_INFO*>(ReadStream(smallView, SystemInfoStream));
    ASSERT_TRUE(fullException && smallException && fullThreads && smallThreads && memory && system);
    EXPECT_EQ(fullException->ThreadId, smallException->ThreadId);
    EXPECT_EQ(fullException->ExceptionRecord.ExceptionCode, smallException->ExceptionRecord.ExceptionCode);
    EXPECT_EQ(fullException->ExceptionRecord.ExceptionAddress, smallException->ExceptionRecord.ExceptionAddress);
    EXPECT_EQ(fullException->ThreadContext.DataSize, smallException->ThreadContext.DataSize);
    EXPECT_EQ(0, memcmp(static_cast<const char*>(fullView.Base) + fullException->ThreadContext.Rva,
                        static_cast<const char*>(smallView.Base) + smallException->ThreadContext.Rva,
                        smallException->ThreadContext.DataSize))
        << "the crash's context";
    EXPECT_EQ(fullThreads->NumberOfThreads, smallThreads->NumberOfThreads);
    EXPECT_EQ(GetModuleNames(fullView), GetModuleNames(smallView));
    EXPECT_EQ(PROCESSOR_ARCHITECTURE_INTEL, system->ProcessorArchitecture);
    EXPECT_EQ(0u, GetDumpHeader(smallView)->Flags & MiniDumpWithFullMemory);
    bool faultHeld = false;
    for (ULONG32 i = 0; i < memory->NumberOfMemoryRanges; ++i) {
        const MINIDUMP_MEMORY_DESCRIPTOR& range = memory->MemoryRanges[i];
        faultHeld = faultHeld || (smallException->ExceptionRecord.ExceptionAddress >= range.StartOfMemoryRange &&
                                  smallException->ExceptionRecord.ExceptionAddress - range.StartOfMemoryRange <
                                      range.Memory.DataSize);
    }
    EXPECT_TRUE(faultHeld) << "no memory around the faulting instruction";
    const int crashedThread = static_cast<int>(fullException->ThreadId);
    CloseDump(&fullView);
    CloseDump(&smallView);

    // The folder's own reader, through the tool: the same crash, its annotations.
    const std::string apart = folder + "\\reduced-apart";
    const std::string output = OwnFile("dumpinfo.txt");
    RemoveFolder(apart);
    CreateDirectoryA(apart.c_str(), NULL);
    ASSERT_TRUE(WriteBytes(DumpFileName(apart, 1), small));
    EXPECT_EQ(0u, RunProgramWithOutput("\"" + folder + "\\MaroventDumpInfo.exe\" --json \"" + apart + "\"", output,
                                       60000));
    const nlohmann::json listed = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(listed.is_array() && listed.size() == 1) << ReadWholeFile(output);
    EXPECT_EQ(DriverAnnotations(), JsonAnnotations(listed[0]));
    EXPECT_EQ(crashedThread, listed[0].at("thread").get<int>());
    RemoveFolder(apart);

    // Never over a file that is there; the tool's option writes the same bytes.
    EXPECT_EQ(1u, RunProgram(Driver("reduce-dump --number 1 --to \"" + reduced + "\""), 60000));
    EXPECT_EQ(small, ReadWholeFile(reduced)) << "a reduced dump written over another file";
    const std::string byTool = OwnFile("by-tool.dmp");
    DeleteFileA(byTool.c_str());
    EXPECT_EQ(0u, RunProgramWithOutput("\"" + folder + "\\MaroventDumpInfo.exe\" --reduce 1 \"" + byTool + "\"",
                                       output, 60000));
    EXPECT_EQ(small, ReadWholeFile(byTool));
    DeleteFileA(byTool.c_str());
    DeleteFileA(output.c_str());

    // A dump cut before its memory makes no reduced dump, and leaves no file.
    ASSERT_TRUE(WriteBytes(DumpName(2), CutBeforeMemory(full)));
    const std::string cut = OwnFile("cut.dmp");
    DeleteFileA(cut.c_str());
    EXPECT_EQ(1u, RunProgram(Driver("reduce-dump --number 2 --to \"" + cut + "\""), 60000));
    EXPECT_FALSE(FileExists(cut));
    DeleteFileA(reduced.c_str());

    // For LLDB: a requested dump's reduced dump.
    RemoveFolder(dumpFolder_);
    EXPECT_EQ(0u, RunProgram(Driver("ready-after-request"), 120000));
    CreateDirectoryA((folder + "\\dumps").c_str(), NULL);
    const std::string kept = folder + "\\dumps\\reduced-requested.dmp";
    DeleteFileA(kept.c_str());
    EXPECT_EQ(0u, RunProgram(Driver("reduce-dump --number 1 --to \"" + kept + "\""), 60000));
}

// A crash, then the next start with a server named: one request, as the protocol
// has it (multipart, gzip-compressed, the file part upload_file_minidump, every
// annotation a field), carrying exactly the reduced dump of that crash; the find
// call shows the report's id; the start after that sends nothing. Uncompressed
// on request.
TEST_F(ClientTest, UploadsReachTheCrashServer)
{
    ASSERT_FALSE(GetUploadState().empty()) << "run by tests/upload-check.sh, which starts the server";
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const std::string url = GetUploadUrl();
    const std::string idsPath = OwnFile("dumps.ids");
    ForgetUploads(dumpFolder_);
    EXPECT_EQ(fault, RunProgram(Driver("access-violation --annotate --breadcrumb ui \"opened report.txt\" "
                                       "--breadcrumb net \"sent a request\""),
                                120000));
    EXPECT_EQ(0, CountUploadRequests()) << "sent before a server was named";
    // The breadcrumbs as the tool lists them.
    const std::string output = OwnFile("dumpinfo.txt");
    ASSERT_EQ(0u, RunProgramWithOutput("\"" + GetProgramFolder() + "\\MaroventDumpInfo.exe\" --json", output, 60000));
    const nlohmann::json listed = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(listed.is_array() && listed.size() == 1) << ReadWholeFile(output);
    const nlohmann::json crumbs = listed[0].at("breadcrumbs");
    EXPECT_EQ(2u, crumbs.size()) << crumbs.dump();
    DeleteFileA(output.c_str());
    // An application that has named no server never loads the system's HTTP stack
    // (nor the libraries it brings, which every full dump would carry).
    DUMP_VIEW crashed;
    ASSERT_TRUE(OpenDump(DumpName(1), &crashed));
    const std::vector<std::string> loaded = GetModuleNames(crashed);
    CloseDump(&crashed);
    EXPECT_TRUE(std::find(loaded.begin(), loaded.end(), "winhttp.dll") == loaded.end())
        << "WinHTTP was loaded by an application that named no server";
    EXPECT_EQ(std::vector<std::string>{"-"}, FindUploadIds(Driver(""), idsPath));

    EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload " + url), 120000));
    ASSERT_EQ(1, CountUploadRequests());
    const nlohmann::json request = ReadUploadRequest(1);
    EXPECT_TRUE(request.at("faults").empty()) << request.dump();
    EXPECT_EQ("/submit", request.at("path").get<std::string>());
    EXPECT_TRUE(request.at("gzip").get<bool>());
    std::map<std::string, std::string> sentFields = request.at("fields").get<std::map<std::string, std::string>>();
    // The breadcrumbs field holds the JSON array the tool lists.
    ASSERT_EQ(1u, sentFields.count("breadcrumbs"));
    EXPECT_EQ(crumbs, ParseJson(sentFields["breadcrumbs"]));
    sentFields.erase("breadcrumbs");
    EXPECT_EQ(DriverAnnotations(), sentFields);
    EXPECT_TRUE(request.at("files").contains("upload_file_minidump"));
    const std::string reduced = OwnFile("reduced.dmp");
    DeleteFileA(reduced.c_str());
    EXPECT_EQ(0u, RunProgram(Driver("reduce-dump --number 1 --to \"" + reduced + "\""), 60000));
    const std::string sent = ReadWholeFile(GetUploadState() + "\\requests\\1\\upload_file_minidump.dmp");
    EXPECT_FALSE(sent.empty());
    EXPECT_TRUE(sent == ReadWholeFile(reduced)) << "the server did not get the crash's reduced dump";
    // The reduced dump carries the ring: the tool lists the same breadcrumbs from it.
    const std::string apart = GetProgramFolder() + "\\sent-apart";
    RemoveFolder(apart);
    CreateDirectoryA(apart.c_str(), NULL);
    ASSERT_TRUE(WriteBytes(DumpFileName(apart, 1), sent));
    ASSERT_EQ(0u, RunProgramWithOutput("\"" + GetProgramFolder() + "\\MaroventDumpInfo.exe\" --json \"" + apart + "\"",
                                       output, 60000));
    const nlohmann::json fromSent = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(fromSent.is_array() && fromSent.size() == 1) << ReadWholeFile(output);
    EXPECT_EQ(crumbs, fromSent[0].at("breadcrumbs"));
    RemoveFolder(apart);
    DeleteFileA(output.c_str());
    DeleteFileA(reduced.c_str());
    EXPECT_EQ(std::vector<std::string>{"bp-1"}, FindUploadIds(Driver(""), idsPath));

    EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload " + url), 120000));
    EXPECT_EQ(1, CountUploadRequests()) << "an accepted dump was sent again";

    // Without compression, for servers that do not take it. A field's name that
    // ends in a backslash is escaped as a quoted string escapes it, so that a
    // parser that follows the standard reads it as it was set (a bare one would
    // swallow the closing quote); one named like the file part must not stand in
    // for the dump, nor come before it, not even with a quote that would end
    // the name early; a line break must not end the part's header.
    EXPECT_EQ(fault, RunProgram(Driver("access-violation --annotate --annotation dir\\ C:\\ --hostile-keys "
                                       "--annotation upload_file_minidump forged --annotation after kept"),
                                120000));
    EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload-uncompressed " + url), 120000));
    ASSERT_EQ(2, CountUploadRequests());
    const nlohmann::json plain = ReadUploadRequest(2);
    EXPECT_TRUE(plain.at("faults").empty()) << plain.dump();
    EXPECT_FALSE(plain.at("gzip").get<bool>());
    std::map<std::string, std::string> fields = DriverAnnotations();
    fields["dir\\"] = "C:\\";
    fields["after"] = "kept";
    fields["upload_file_minidump%22; x=%22"] = "quoted";
    fields["line%0D%0AContent-Type: text/evil"] = "broken";
    EXPECT_EQ(fields, (plain.at("fields").get<std::map<std::string, std::string>>()));
    // Python's email package, which follows the standard's quoted strings to the
    // letter, reads the same names.
    EXPECT_EQ(fields, (plain.at("email_fields").get<std::map<std::string, std::string>>()));
    EXPECT_EQ("upload_file_minidump", plain.at("first_part").get<std::string>());
    EXPECT_EQ(ReadWholeFile(GetUploadState() + "\\requests\\2\\upload_file_minidump.dmp").substr(0, 4), "MDMP");
    EXPECT_EQ((std::vector<std::string>{"bp-2", "bp-1"}), FindUploadIds(Driver(""), idsPath));
}

// What a server's failures cost, one row each, from a fresh start: each row makes
// `dumps` dumps (one real crash's dump, under the numbers 1 to `dumps`), then runs
// the driver once per step, each expected to end with `code` within the step's
// bound, having made the server see `requests` requests in all by then, and the
// oldest dump to show `id` ("-": none yet) in this user's record (after the last
// step, in the find record).
TEST_F(ClientTest, UploadFailuresCostABoundedTime)
{
    ASSERT_FALSE(GetUploadState().empty()) << "run by tests/upload-check.sh, which starts the server";
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const std::string url = GetUploadUrl();
    const std::string down = "http://127.0.0.1:1/submit";  // nothing listens on port 1
    // The server's port that answers a TLS client a byte a second, never more.
    const std::string drip =
        "https://127.0.0.1:" + std::to_string(atoi(ReadWholeFile(GetUploadState() + "\\dripport").c_str())) + "/submit";
    const std::string idsPath = OwnFile("dumps.ids");
    struct STEP {
        std::string arguments;  // {url}: the server's; {down}: a port where none listens; {drip}: TLS a byte a second
        DWORD code;
        int requests;
        std::string id;
        DWORD boundMs;
    };
    struct ROW {
        const char* what;
        std::vector<std::string> plan;
        int dumps;
        std::vector<STEP> steps;
    };
    const DWORD start = 120000;
    const std::vector<ROW> rows = {
        {"the server down, then up at the next start", {}, 1,
         {{"upload-at-install --upload {down}", 0, 0, "-", start},
          {"upload-at-install --upload {url}", 0, 1, "bp-1", start}}},
        {"a 500, then a 200 at the next start, then nothing", {"500"}, 1,
         {{"upload-at-install --upload {url}", 0, 1, "-", start},
          {"upload-at-install --upload {url}", 0, 2, "bp-2", start},
          {"upload-at-install --upload {url}", 0, 2, "bp-2", start}}},
        {"a 400: never asked again, not even on request", {"400"}, 1,
         {{"upload-at-install --upload {url}", 0, 1, "-", start},
          {"upload-at-install --upload {url}", 0, 1, "-", start},
          {"upload-now --upload {url}", 0, 1, "-", start}}},
        {"a server that never answers costs its bound", {"hang"}, 1,
         {{"upload-at-install --upload-timeouts 3000 --upload {url}", 0, 1, "-", 60000},
          {"upload-at-install --upload {url}", 0, 2, "bp-2", start}}},
        {"a connection dropped in the middle of the body", {"drop"}, 1,
         {{"upload-at-install --upload-timeouts 5000 --upload {url}", 0, 1, "-", 60000},
          {"upload-at-install --upload {url}", 0, 2, "bp-2", start}}},
        {"two failures set an hour's pause; a start waits, a call on request does not", {"500", "503"}, 1,
         {{"upload-at-install --upload {url}", 0, 1, "-", start},
          {"upload-at-install --upload {url}", 0, 2, "-", start},
          {"upload-at-install --upload {url}", 0, 2, "-", start},
          {"upload-now --upload {url}", 0, 3, "bp-3", start}}},
        {"at most ten a day (the newest ten), on request too", {}, 12,
         {{"upload-at-install --retention 0 0 --upload {url}", 0, 10, "-", start},
          {"upload-at-install --retention 0 0 --upload {url}", 0, 10, "-", start},
          {"upload-now --upload {url}", 0, 10, "-", start}}},
        // The same server, named as another host: a followed redirect would show
        // as a second request.
        {"a redirect to another host is not followed with the dump",
         {"redirect http://localhost:" + url.substr(url.rfind(':') + 1)}, 1,
         {{"upload-at-install --upload {url}", 0, 1, "-", start}}},
        // Uninstall comes while the first request waits for its answer, which
        // comes before the application ends: a pass that went on would send the
        // next dump meanwhile.
        {"uninstall and exit while the server has not answered", {"slow 5"}, 3,
         {{"uninstall-during-upload --upload {url}", 0, 1, "-", 60000}}},
        {"a 407 from a proxy, a 401, a 403 and a 404 are tried again", {"407", "401", "403", "404"}, 1,
         {{"upload-now --upload {url}", 0, 1, "-", start},
          {"upload-now --upload {url}", 0, 2, "-", start},
          {"upload-now --upload {url}", 0, 3, "-", start},
          {"upload-now --upload {url}", 0, 4, "-", start},
          {"upload-now --upload {url}", 0, 5, "bp-5", start}}},
        {"a 429, then a 408, are tried again", {"429", "408"}, 1,
         {{"upload-at-install --upload {url}", 0, 1, "-", start},
          {"upload-at-install --upload {url}", 0, 2, "-", start},
          {"upload-now --upload {url}", 0, 3, "bp-3", start}}},
        {"a 413 refuses the dump for good", {"413"}, 1,
         {{"upload-at-install --upload {url}", 0, 1, "-", start},
          {"upload-now --upload {url}", 0, 1, "-", start}}},
        {"a 422 refuses the dump for good", {"422"}, 1,
         {{"upload-at-install --upload {url}", 0, 1, "-", start},
          {"upload-at-install --upload {url}", 0, 1, "-", start}}},
        {"an HTML page, an empty answer and a sentence are no acceptance",
         {"200 <html><head><title>Hotel", "200-empty", "200 Thank you for your report"}, 1,
         {{"upload-now --upload {url}", 0, 1, "-", start},
          {"upload-now --upload {url}", 0, 2, "-", start},
          {"upload-now --upload {url}", 0, 3, "-", start},
          {"upload-now --upload {url}", 0, 4, "bp-4", start}}},
        {"a CrashID= answer", {"200 CrashID=bp-7f3e0c2a"}, 1,
         {{"upload-at-install --upload {url}", 0, 1, "bp-7f3e0c2a", start}}},
        {"a JSON answer", {"200 {\"status\": \"ok\", \"id\": \"a1b2c3d4\"}"}, 1,
         {{"upload-at-install --upload {url}", 0, 1, "a1b2c3d4", start}}},
        {"a Retry-After of two hours: the next start waits, a call on request does not", {"503 retry-after=7200"}, 1,
         {{"upload-at-install --upload {url}", 0, 1, "-", start},
          {"upload-at-install --upload {url}", 0, 1, "-", start},
          {"upload-now --upload {url}", 0, 2, "bp-2", start}}},
        // A byte a second keeps every step's timeout from firing: only the whole
        // request's bound (three steps, 9 s) ends it, at any step: the body, the
        // headers, the TLS handshake (where Wine's WinHTTP cannot be cancelled:
        // the call returns all the same, and the next start sends).
        {"a server that drips its answer costs the whole request's bound", {"drip"}, 1,
         {{"upload-at-install --upload-timeouts 3000 --upload {url}", 0, 1, "-", 60000},
          {"upload-at-install --upload {url}", 0, 2, "bp-2", start}}},
        {"a server that drips its headers costs the whole request's bound", {"drip-headers"}, 1,
         {{"upload-now --upload-timeouts 3000 --upload {url}", 0, 1, "-", 60000},
          {"upload-at-install --upload {url}", 0, 2, "bp-2", start}}},
        {"a TLS handshake answered a byte at a time costs the whole request's bound", {}, 1,
         {{"upload-now --upload-timeouts 3000 --upload {drip}", 0, 0, "-", 60000},
          {"upload-at-install --upload {url}", 0, 1, "bp-1", start}}},
    };
    // One real crash's dump, put back for each row (a crash per row would cost
    // minutes under emulation).
    ForgetUploads(dumpFolder_);
    EXPECT_EQ(fault, RunProgram(Driver("access-violation"), 120000));
    const std::string crash = ReadWholeFile(DumpName(1));
    ASSERT_FALSE(crash.empty());
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.what);
        ForgetUploads(dumpFolder_);
        SetUploadPlan(row.plan);
        CreateDirectoryA(dumpFolder_.c_str(), NULL);
        for (int number = 1; number <= row.dumps; ++number) {
            ASSERT_TRUE(WriteBytes(DumpName(number), crash));
        }
        ASSERT_EQ(0u, RunProgram(Driver("vouch-dumps --number " + std::to_string(row.dumps)), 60000));
        for (size_t s = 0; s < row.steps.size(); ++s) {
            const STEP& step = row.steps[s];
            SCOPED_TRACE(testing::Message() << "step " << s + 1 << ": " << step.arguments);
            std::string arguments = step.arguments;
            const size_t at = arguments.find('{');
            arguments.replace(at, arguments.find('}') - at + 1,
                              arguments.find("{url}") != std::string::npos    ? url
                              : arguments.find("{drip}") != std::string::npos ? drip
                                                                              : down);
            const DWORD started = GetTickCount();
            EXPECT_EQ(step.code, RunProgram(Driver(arguments), step.boundMs + 30000));
            EXPECT_LT(GetTickCount() - started, step.boundMs);
            EXPECT_EQ(step.requests, CountUploadRequests());
            for (int number = 1; number <= row.dumps; ++number) {
                ASSERT_TRUE(FileExists(DumpName(number))) << "dump " << number << " is gone";
            }
            // Between steps from this user's record (a process start less per
            // step, which counts under emulation); after the last, as the find
            // call shows it.
            if (s + 1 < row.steps.size()) {
                EXPECT_EQ(step.id, ReadRecordedUploadId(1)) << "the first dump's report id";
            } else {
                const std::vector<std::string> ids = FindUploadIds(Driver(""), idsPath);
                ASSERT_EQ(static_cast<size_t>(row.dumps), ids.size());
                EXPECT_EQ(step.id, ids.back()) << "the first dump's report id";
            }
        }
    }

    // A number used again after its dump was accepted is another dump: it goes.
    ForgetUploads(dumpFolder_);
    EXPECT_EQ(fault, RunProgram(Driver("access-violation"), 120000));
    EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload " + url), 120000));
    EXPECT_EQ(0u, RunProgram(Driver("delete-dump --number 1"), 60000));
    EXPECT_EQ(fault, RunProgram(Driver("access-violation"), 120000));
    ASSERT_TRUE(FileExists(DumpName(1)));
    EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload " + url), 120000));
    EXPECT_EQ(2, CountUploadRequests());
    EXPECT_EQ(std::vector<std::string>{"bp-2"}, FindUploadIds(Driver(""), idsPath));
}

namespace {

// This user's upload record.
std::string GetUploadRecordPath()
{
    char local[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("LOCALAPPDATA", local, MAX_PATH);
    return std::string(local, length < MAX_PATH ? length : 0) + "\\MaroventCrashUploads\\uploads.txt";
}

// The line of this user's upload record for dump `number`, split at its tabs
// ("dump", key, state, tries, next try, id); empty when there is none.
std::vector<std::string> ReadRecordLine(int number)
{
    const std::string path = GetUploadRecordPath();
    for (const std::string& line : ReadLines(path)) {
        if (line.compare(0, 5 + std::to_string(number).size() + 1, "dump\t" + std::to_string(number) + "-") == 0) {
            std::vector<std::string> fields(1);
            for (char c : line) {
                if (c == '\t') {
                    fields.emplace_back();
                } else {
                    fields.back() += c;
                }
            }
            return fields;
        }
    }
    return std::vector<std::string>();
}

// Replaces this user's record line for dump `number` with `fields`.
bool RewriteRecordLine(int number, const std::vector<std::string>& fields)
{
    const std::string path = GetUploadRecordPath();
    std::string text;
    for (const std::string& line : ReadLines(path)) {
        if (line.compare(0, 5 + std::to_string(number).size() + 1, "dump\t" + std::to_string(number) + "-") == 0) {
            std::string joined;
            for (size_t i = 0; i < fields.size(); ++i) {
                joined += (i == 0 ? "" : "\t") + fields[i];
            }
            text += joined + "\n";
        } else {
            text += line + "\n";
        }
    }
    DeleteFileA(path.c_str());
    return WriteBytes(path, text);
}

// Where the process's `address` lies in a full dump's file; npos where its memory
// list does not hold it.
size_t FindMemoryOffset(const std::string& dump, ULONG64 address)
{
    const size_t entry = FindStreamEntry(dump, Memory64ListStreamType);
    const ULONG32 list = WordAt(dump, entry + 8);
    ULONG64 offset = QuadAt(dump, list + 8);
    for (ULONG64 i = 0; i < QuadAt(dump, list); ++i) {
        const ULONG64 start = QuadAt(dump, list + 16 + 16 * i);
        const ULONG64 size = QuadAt(dump, list + 24 + 16 * i);
        if (address >= start && address - start < size) {
            return static_cast<size_t>(offset + (address - start));
        }
        offset += size;
    }
    return std::string::npos;
}

// The file offset of the crashed thread's stack pointer in the dump's memory.
size_t FindCrashedStack(const std::string& dump)
{
    const size_t exception = WordAt(dump, FindStreamEntry(dump, ExceptionStream) + 8);
    const ULONG32 context = WordAt(dump, exception + 164);
#ifdef _WIN64
    return FindMemoryOffset(dump, QuadAt(dump, context + 152));  // Rsp
#else
    return FindMemoryOffset(dump, WordAt(dump, context + 196));  // Esp
#endif
}

// The dump with another user's annotation value planted as a second copy of the
// annotation block: a range of its memory that no reduce keeps (outside every
// module and every thread's stack) moved to start 8 bytes into the block, its
// bytes the block's own from there with the value "1.2.3" rewritten as "9.9.9".
// The file keeps its size, its streams and every byte a reduce copies; only the
// memory list now names the block's addresses twice. Empty where the dump has
// no such range.
std::string OverlapAnnotationBlock(const std::string& dump)
{
    const size_t block = FindAnnotationBlock(dump);
    if (block == std::string::npos) {
        return std::string();
    }
#ifdef _WIN64
    const ULONG64 blockAddress = WordAt(dump, block + 12) | (static_cast<ULONG64>(WordAt(dump, block + 24)) << 32);
#else
    const ULONG64 blockAddress = WordAt(dump, block + 12);
#endif
    const size_t extent = sizeof(marovent::ANNOTATION_BLOCK);
    std::vector<std::pair<ULONG64, ULONG64>> kept;  // [start, end) that a reduce may copy
    const size_t modules = WordAt(dump, FindStreamEntry(dump, ModuleListStream) + 8);
    for (ULONG32 m = 0; m < WordAt(dump, modules); ++m) {
        const ULONG64 base = QuadAt(dump, modules + 4 + 108 * m);
        kept.push_back({base, base + WordAt(dump, modules + 4 + 108 * m + 8)});
    }
    const size_t threads = WordAt(dump, FindStreamEntry(dump, ThreadListStream) + 8);
    for (ULONG32 t = 0; t < WordAt(dump, threads); ++t) {
        const ULONG64 start = QuadAt(dump, threads + 4 + 48 * t + 24);
        kept.push_back({start, start + WordAt(dump, threads + 4 + 48 * t + 32)});
    }
    const size_t list = WordAt(dump, FindStreamEntry(dump, Memory64ListStreamType) + 8);
    ULONG64 offset = QuadAt(dump, list + 8);
    for (ULONG64 r = 0; r < QuadAt(dump, list); ++r) {
        const ULONG64 start = QuadAt(dump, list + 16 + 16 * r);
        const ULONG64 size = QuadAt(dump, list + 24 + 16 * r);
        bool wanted = false;
        for (const auto& span : kept) {
            wanted = wanted || (start < span.second + 0x10000 && span.first < start + size + 0x10000);
        }
        if (!wanted && size >= extent) {
            std::string forged = dump;
            Put<ULONG64>(&forged, list + 16 + 16 * r, blockAddress + 8);
            std::string copy = dump.substr(block + 8, extent - 8);
            const size_t value = copy.find("1.2.3");
            if (value == std::string::npos) {
                return std::string();
            }
            copy.replace(value, 5, "9.9.9");
            forged.replace(static_cast<size_t>(offset), copy.size(), copy);
            return forged;
        }
        offset += size;
    }
    return std::string();
}

// A forged x86 dump of `threads` threads, whose contexts (200 bytes, as far as
// the stack pointer) are `kinds` records shared among them, each with its
// instruction pointer in a memory of `ranges` one-byte ranges, one every other
// byte; the stack pointers lie above all of it, in no range. `plain` makes the
// same file with one thread and one range holding as many bytes: a dump of the
// same size whose reduce is cheap.
std::string MakeManyThreadsDump(ULONG32 threads, ULONG32 kinds, ULONG32 ranges, bool plain)
{
    const ULONG64 base = 0x100000;
    const ULONG32 contextBytes = 200;
    std::string dump;
    Append<ULONG32>(&dump, 0x504D444D);
    Append<ULONG32>(&dump, 0xA793);
    Append<ULONG32>(&dump, 5);
    Append<ULONG32>(&dump, 32);
    Append<ULONG32>(&dump, 0);
    Append<ULONG32>(&dump, 1765000000);
    Append<ULONG64>(&dump, 2);  // full memory
    const size_t directory = dump.size();
    dump.append(5 * 12, '\0');
    auto stream = [&](int index, ULONG32 type, size_t at) {
        Put<ULONG32>(&dump, directory + 12 * index, type);
        Put<ULONG32>(&dump, directory + 12 * index + 4, static_cast<ULONG32>(dump.size() - at));
        Put<ULONG32>(&dump, directory + 12 * index + 8, static_cast<ULONG32>(at));
    };
    const size_t contexts = dump.size();
    for (ULONG32 k = 0; k < kinds; ++k) {
        std::string context(contextBytes, '\0');
        Put<ULONG32>(&context, 184, static_cast<ULONG32>(base + 2 * (k * ranges / kinds)));  // Eip
        Put<ULONG32>(&context, 196, static_cast<ULONG32>(base + 4 * ranges + 0x100000));   // Esp
        dump += context;
    }
    size_t at = dump.size();
    std::string exception(168, '\0');
    Put<ULONG32>(&exception, 0, 1);
    Put<ULONG32>(&exception, 8, 0xC0000005);
    Put<ULONG32>(&exception, 160, contextBytes);
    Put<ULONG32>(&exception, 164, static_cast<ULONG32>(contexts));
    dump += exception;
    stream(0, ExceptionStream, at);
    at = dump.size();
    Append<ULONG32>(&dump, 16);
    dump.append("C\0:\0\\\0f\0.\0e\0x\0e\0\0\0", 18);
    const size_t name = at;
    at = dump.size();
    Append<ULONG32>(&dump, 1);
    std::string module(108, '\0');
    Put<ULONG64>(&module, 0, 0x400000);
    Put<ULONG32>(&module, 8, 0x1000);
    Put<ULONG32>(&module, 20, static_cast<ULONG32>(name));
    dump += module;
    stream(1, ModuleListStream, at);
    at = dump.size();
    std::string system(56, '\0');  // x86: architecture 0
    dump += system;
    stream(2, SystemInfoStream, at);
    at = dump.size();
    const ULONG32 listed = plain ? 1 : threads;
    Append<ULONG32>(&dump, listed);
    for (ULONG32 t = 0; t < listed; ++t) {
        std::string thread(48, '\0');
        Put<ULONG32>(&thread, 0, t + 1);
        Put<ULONG32>(&thread, 40, contextBytes);
        Put<ULONG32>(&thread, 44, static_cast<ULONG32>(contexts + contextBytes * (t % kinds)));
        dump += thread;
    }
    if (plain) {
        dump.append((threads - 1) * 48, '\0');  // the same size, no thread
    }
    stream(3, ThreadListStream, at);
    at = dump.size();
    const ULONG32 memoryRanges = plain ? 1 : ranges;
    Append<ULONG64>(&dump, memoryRanges);
    const size_t memoryRva = at + 16 + 16 * static_cast<size_t>(ranges);
    Append<ULONG64>(&dump, memoryRva);
    for (ULONG32 r = 0; r < memoryRanges; ++r) {
        Append<ULONG64>(&dump, base + 2 * r);
        Append<ULONG64>(&dump, plain ? ranges : 1);
    }
    if (plain) {
        dump.append(16 * static_cast<size_t>(ranges - 1), '\0');
    }
    stream(4, Memory64ListStreamType, at);
    dump.append(ranges, 'M');
    return dump;
}

}  // namespace

// Only what the watcher wrote is ever sent: a copy of a real crash's dump goes
// once vouched for as the watcher vouches for its own; one that nobody vouched
// for, or that was changed after it was vouched for (a marker in the crashed
// thread's stack, an annotation changed in place, the header's time moved, the
// first module renamed for another application, a length that claims 4 GiB),
// never goes. A forged length never ends the application, nor the reduce call,
// nor the tool, and a dump that cannot be reduced costs nothing at the next start.
TEST_F(ClientTest, UploadsSendOnlyWhatTheWatcherWrote)
{
    ASSERT_FALSE(GetUploadState().empty()) << "run by tests/upload-check.sh, which starts the server";
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const std::string url = GetUploadUrl();
    const std::string folder = GetProgramFolder();
    // Another application of the same user: the driver under another name of the
    // same length.
    const std::string other = folder + "\\HandoffDrivez.exe";
    ASSERT_TRUE(CopyFileA((folder + "\\HandoffDriver.exe").c_str(), other.c_str(), FALSE));
    ForgetUploads(dumpFolder_);
    EXPECT_EQ(fault, RunProgram(Driver("access-violation --annotate"), 120000));
    const std::string crash = ReadWholeFile(DumpName(1));
    ASSERT_FALSE(crash.empty());
    const size_t block = FindAnnotationBlock(crash);
    const size_t release = crash.find("1.2.3", block == std::string::npos ? crash.size() : block);
    const size_t stack = FindCrashedStack(crash);
    const size_t exception = WordAt(crash, FindStreamEntry(crash, ExceptionStream) + 8);
    const size_t threads = WordAt(crash, FindStreamEntry(crash, ThreadListStream) + 8);
    const size_t modules = WordAt(crash, FindStreamEntry(crash, ModuleListStream) + 8);
    const size_t firstName = WordAt(crash, modules + 4 + 20);
    ASSERT_NE(std::string::npos, release);
    ASSERT_NE(std::string::npos, stack);

    struct ROW {
        const char* what;
        bool vouched;                        // vouched for before the change
        std::function<void(std::string*)> forge;
        bool byOther;                        // uploaded by the other application
        int requests;
        bool forgedLength;                   // the reduce call and the tool refuse it too
    };
    const std::vector<ROW> rows = {
        {"as the watcher wrote it", true, [](std::string*) {}, false, 1, false},
        {"nobody vouched for it", false, [](std::string*) {}, false, 0, false},
        {"vouched for, but uploaded by another application of the user", true, [](std::string*) {}, true, 0,
         false},
        {"a marker in the crashed thread's stack", true,
         [&](std::string* d) { d->replace(stack, 8, "PLANTED!"); }, false, 0, false},
        {"an annotation changed in place", true, [&](std::string* d) { (*d)[release] = '9'; }, false, 0, false},
        {"the header's time moved by a second", true,
         [](std::string* d) { Put<ULONG32>(d, 20, WordAt(*d, 20) + 1); }, false, 0, false},
        // The last letter of the executable's name before ".exe", as UTF-16.
        {"the first module renamed to another application", true,
         [&](std::string* d) {
             const ULONG32 bytes = WordAt(*d, firstName);
             (*d)[firstName + 4 + bytes - 10] = 'z';
         },
         true, 0, false},
        {"the exception's context claims 4 GiB", true,
         [&](std::string* d) { Put<ULONG32>(d, exception + 160, 0xFFFFFFFF); }, false, 0, true},
        {"a thread's context claims 4 GiB", true,
         [&](std::string* d) { Put<ULONG32>(d, threads + 4 + 40, 0xFFFFFFFF); }, false, 0, true},
        // Another user's annotation, planted where a reader that takes the last
        // range holding an address would find it, while the reduce, which copies
        // no address twice, stays byte for byte the one vouched for: a list that
        // names an address twice is no dump at all.
        {"a range planted over the annotation block", true,
         [&](std::string* d) {
             const std::string forged = OverlapAnnotationBlock(*d);
             ASSERT_FALSE(forged.empty()) << "no range to move";
             *d = forged;
         },
         false, 0, false},
        // Wine's dump writer leaves no debug records: one that claims 4 GiB is
        // left out, and what remains is what the watcher wrote.
        {"a module's debug record claims 4 GiB", true,
         [&](std::string* d) { Put<ULONG32>(d, modules + 4 + 76, 0xFFFFFFFF); }, false, 1, true},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.what);
        ForgetUploads(dumpFolder_);
        CreateDirectoryA(dumpFolder_.c_str(), NULL);
        std::string forged = crash;
        row.forge(&forged);
        ASSERT_TRUE(WriteBytes(DumpName(1), crash));
        if (row.vouched) {
            ASSERT_EQ(0u, RunProgram(Driver("vouch-dumps --number 1"), 60000));
        }
        DeleteFileA(DumpName(1).c_str());
        ASSERT_TRUE(WriteBytes(DumpName(1), forged));
        const std::string uploader = row.byOther ? "\"" + other + "\" " : Driver("");
        EXPECT_EQ(0u, RunProgram(uploader + "upload-at-install --upload " + url, 120000))
            << "the application ended";
        EXPECT_EQ(row.requests, CountUploadRequests());
        EXPECT_FALSE(FileExists(DumpName(2))) << "the upload made a crash dump";
        if (row.forgedLength) {
            const std::string reduced = OwnFile("forged-reduced.dmp");
            DeleteFileA(reduced.c_str());
            // Made without the record that claims too much, or not at all; never a crash.
            EXPECT_LE(RunProgram(Driver("reduce-dump --number 1 --to \"" + reduced + "\""), 60000), 1u);
            DeleteFileA(reduced.c_str());
            EXPECT_LE(RunProgram("\"" + folder + "\\MaroventDumpInfo.exe\" --reduce 1 \"" + reduced + "\"", 60000),
                      1u);
            DeleteFileA(reduced.c_str());
            // Recorded: the next start reduces it no more.
            const std::vector<std::string> line = ReadRecordLine(1);
            ASSERT_EQ(6u, line.size());
            EXPECT_EQ(row.requests == 0 ? "refused" : "accepted", line[2]);
        }
    }
    DeleteFileA(other.c_str());
}

// A reduce, and the tool's listing, cost what the dump's size allows, whatever
// its counts claim: a forged dump of 20.9 MB, 60,000 threads whose records are
// 1,024 shared ones, each looked up among 2^20 one-byte memory ranges (its stack
// among the quarter of a million pieces kept around the instructions), costs
// about what a plain dump of the same size does (medians of three runs taken in
// turn: a single pair of timings is noise on a loaded machine; the forged one
// took twelve times as long while each record and range was a read of its own,
// and fifty times with the pieces searched one by one), and
// never makes a reduced dump larger than itself (nor one over 16 MiB).
TEST_F(ClientTest, ReducedDumpsOfForgedDumpsCostTheirSize)
{
    const std::string folder = GetProgramFolder();
    const std::string apart = folder + "\\forged-apart";
    RemoveFolder(apart);
    CreateDirectoryA(apart.c_str(), NULL);
    const std::string reduced = OwnFile("reduced.dmp");
    const std::string tool = "\"" + folder + "\\MaroventDumpInfo.exe\" ";
    auto reduce = [&](const std::string& dump, DWORD* tookMs) {
        DeleteFileA(DumpFileName(apart, 1).c_str());
        DeleteFileA(reduced.c_str());
        EXPECT_TRUE(WriteBytes(DumpFileName(apart, 1), dump));
        const DWORD started = GetTickCount();
        RunProgram(tool + "--reduce 1 \"" + reduced + "\" \"" + apart + "\"", 600000);
        *tookMs = GetTickCount() - started;
        return ReadWholeFile(reduced);
    };
    const std::string plain = MakeManyThreadsDump(60000, 1024, 1 << 20, true);
    const std::string forged = MakeManyThreadsDump(60000, 1024, 1 << 20, false);
    ASSERT_EQ(plain.size(), forged.size());
    const struct {
        const char* what;
        std::string arguments;  // the tool's, before the folder
    } steps[] = {{"reduced", "--reduce 1 \"" + reduced + "\""}, {"listed", "--json"}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        std::vector<DWORD> plainMs;
        std::vector<DWORD> forgedMs;
        for (int run = 0; run < 3; ++run) {
            for (const std::string* dump : {&plain, &forged}) {
                DeleteFileA(DumpFileName(apart, 1).c_str());
                DeleteFileA(reduced.c_str());
                ASSERT_TRUE(WriteBytes(DumpFileName(apart, 1), *dump));
                const DWORD started = GetTickCount();
                EXPECT_LE(RunProgramWithOutput(tool + step.arguments + " \"" + apart + "\"", OwnFile("listed.txt"),
                                               600000),
                          1u);
                (dump == &plain ? plainMs : forgedMs).push_back(GetTickCount() - started);
            }
        }
        std::sort(plainMs.begin(), plainMs.end());
        std::sort(forgedMs.begin(), forgedMs.end());
        // A process start each, the same for both; a cost that grew with the
        // records and ranges, not the size, takes many times longer.
        EXPECT_LT(forgedMs[1], 4 * plainMs[1] + 1000) << "plain " << plainMs[1] << " ms, forged " << forgedMs[1]
                                                      << " ms (medians)";
    }
    DWORD tookMs = 0;
    EXPECT_FALSE(reduce(plain, &tookMs).empty()) << "the plain dump was not reduced";
    const std::string fromForged = reduce(forged, &tookMs);
    EXPECT_LE(fromForged.size(), forged.size()) << "a reduced dump larger than its dump";
    DeleteFileA(OwnFile("listed.txt").c_str());

    // 1,100 distinct contexts of 16 KiB: a dump of 18 MB whose every record fits
    // its bound, but whose reduced dump would pass 16 MiB.
    std::string large = MakeManyThreadsDump(1100, 1, 16, false);
    const size_t threadList = WordAt(large, FindStreamEntry(large, ThreadListStream) + 8);
    for (ULONG32 t = 0; t < 1100; ++t) {
        const ULONG32 rva = static_cast<ULONG32>(large.size());
        std::string context(16 * 1024, '\0');
        Put<ULONG32>(&context, 196, 0x900000);
        large += context;
        Put<ULONG32>(&large, threadList + 4 + 48 * t + 40, 16 * 1024);
        Put<ULONG32>(&large, threadList + 4 + 48 * t + 44, rva);
    }
    const std::string fromLarge = reduce(large, &tookMs);
    EXPECT_LE(fromLarge.size(), 16u * 1024 * 1024) << "the reduced dump passed its bound";
    RemoveFolder(apart);
    DeleteFileA(reduced.c_str());
}

namespace {

// The numbers of the watcher's marks in this user's record folder, one per mark.
std::vector<int> ListMarkNumbers()
{
    std::vector<int> numbers;
    const std::string folder = GetUploadRecordPath().substr(0, GetUploadRecordPath().rfind('\\')) + "\\written";
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA((folder + "\\*.sha256").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            numbers.push_back(atoi(entry.cFileName));
        } while (FindNextFileA(search, &entry));
        FindClose(search);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

}  // namespace

// The watcher's marks never outgrow the dump folder: a number used again keeps
// one mark, the new dump's, and the mark of a dump that is gone goes at the next
// crash.
TEST_F(ClientTest, UploadRecordsKeepOneMarkPerDump)
{
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    ForgetUploads(dumpFolder_);
    for (int crash = 0; crash < 3; ++crash) {
        EXPECT_EQ(fault, RunProgram(Driver("access-violation"), 120000));
        ASSERT_TRUE(FileExists(DumpName(1)));
        EXPECT_EQ(std::vector<int>{1}, ListMarkNumbers()) << "after crash " << crash + 1;
        if (crash < 2) {
            ASSERT_EQ(0u, RunProgram(Driver("delete-dump --number 1"), 60000));
        }
    }
    EXPECT_EQ(fault, RunProgram(Driver("access-violation"), 120000));
    ASSERT_TRUE(FileExists(DumpName(2)));
    EXPECT_EQ((std::vector<int>{1, 2}), ListMarkNumbers());
    ASSERT_EQ(0u, RunProgram(Driver("delete-dump --number 1"), 60000));
    ASSERT_EQ(0u, RunProgram(Driver("delete-dump --number 2"), 60000));
    EXPECT_EQ(fault, RunProgram(Driver("access-violation"), 120000));
    ASSERT_TRUE(FileExists(DumpName(1)));
    EXPECT_EQ(std::vector<int>{1}, ListMarkNumbers()) << "a vanished dump's mark was kept";
}

// What a pass does to the record and to the folder beside other instances: it
// holds no dump while it waits on the network (another take works meanwhile); a
// dump it could not open keeps its line; a dump that differs only in its header's
// time is another dump; the pause doubles (two hours after three failures); a dump
// that failed eight times waits for a call on request; every try counts before it
// is sent (a crash loop that ends during each send sends ten a day, not more);
// and two processes uploading at once send a dump once.
TEST_F(ClientTest, UploadRecordsHoldBesideOtherProcesses)
{
    ASSERT_FALSE(GetUploadState().empty()) << "run by tests/upload-check.sh, which starts the server";
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const std::string url = GetUploadUrl();
    ForgetUploads(dumpFolder_);
    EXPECT_EQ(fault, RunProgram(Driver("access-violation"), 120000));
    const std::string crash = ReadWholeFile(DumpName(1));
    ASSERT_FALSE(crash.empty());
    auto fresh = [&](int dumps, const std::vector<std::string>& plan) {
        ForgetUploads(dumpFolder_);
        SetUploadPlan(plan);
        CreateDirectoryA(dumpFolder_.c_str(), NULL);
        for (int number = 1; number <= dumps; ++number) {
            EXPECT_TRUE(WriteBytes(DumpName(number), crash));
        }
        EXPECT_EQ(0u, RunProgram(Driver("vouch-dumps --number " + std::to_string(dumps)), 60000));
    };

    {
        SCOPED_TRACE("a take while the pass waits on the network");
        fresh(1, {"hang"});
        const std::string taken = OwnFile("taken.dmp");
        DeleteFileA(taken.c_str());
        EXPECT_EQ(0u, RunProgram(Driver("take-during-upload --number 1 --to \"" + taken + "\" --upload " + url),
                                 120000));
        EXPECT_TRUE(FileExists(taken));
        EXPECT_FALSE(FileExists(DumpName(1)));
        DeleteFileA(taken.c_str());
        // The same from inside the find call's callback.
        fresh(1, {"hang"});
        EXPECT_EQ(0u, RunProgram(Driver("find-and-take-during-upload --to \"" + taken + "\" --upload " + url),
                                 120000));
        EXPECT_TRUE(FileExists(taken + "1"));
        EXPECT_FALSE(FileExists(DumpName(1)));
        DeleteFileA((taken + "1").c_str());
    }
    {
        SCOPED_TRACE("a dump held by another instance keeps its line; its header's time makes another dump");
        fresh(1, {});
        EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload " + url), 120000));
        EXPECT_EQ("bp-1", ReadRecordedUploadId(1));
        ASSERT_TRUE(WriteBytes(DumpName(2), crash));
        EXPECT_EQ(0u, RunProgram(Driver("vouch-dumps --number 2"), 60000));
        HANDLE held = CreateFileA(DumpName(1).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, held);
        EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload " + url), 120000));
        EXPECT_EQ(2, CountUploadRequests());
        EXPECT_EQ("bp-1", ReadRecordedUploadId(1)) << "the record forgot a dump it could not open";
        CloseHandle(held);
        EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload " + url), 120000));
        EXPECT_EQ(2, CountUploadRequests()) << "an accepted dump was sent again";
        // Dump 1 again, a second later: vouched for as a new dump of the watcher's.
        std::string later = crash;
        Put<ULONG32>(&later, 20, WordAt(later, 20) + 1);
        DeleteFileA(DumpName(1).c_str());
        ASSERT_TRUE(WriteBytes(DumpName(1), later));
        EXPECT_EQ(0u, RunProgram(Driver("vouch-dumps --number 1"), 60000));
        EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload " + url), 120000));
        EXPECT_EQ(3, CountUploadRequests()) << "a dump that differs in its time was taken as sent";
    }
    {
        SCOPED_TRACE("the pause doubles; eight failures wait for a call on request, and stay eight");
        fresh(1, {"500", "500", "500", "500"});
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(0u, RunProgram(Driver("upload-now --upload " + url), 120000));
        }
        EXPECT_EQ(3, CountUploadRequests());
        std::vector<std::string> line = ReadRecordLine(1);
        ASSERT_EQ(6u, line.size());
        EXPECT_EQ("3", line[3]);
        const long long pause = _strtoi64(line[4].c_str(), NULL, 10) - static_cast<long long>(time(NULL));
        EXPECT_GT(pause, 7200 - 600) << "after three failures";
        EXPECT_LE(pause, 7200);
        line[3] = "8";
        line[4] = "0";
        ASSERT_TRUE(RewriteRecordLine(1, line));
        EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload " + url), 120000));
        EXPECT_EQ(3, CountUploadRequests()) << "a dump that failed eight times was tried at start";
        EXPECT_EQ(0u, RunProgram(Driver("upload-now --upload " + url), 120000));
        EXPECT_EQ(4, CountUploadRequests());
        line = ReadRecordLine(1);
        ASSERT_EQ(6u, line.size()) << "a ninth failure lost the dump's line";
        EXPECT_EQ("8", line[3]);
        EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload " + url), 120000));
        EXPECT_EQ(4, CountUploadRequests()) << "a ninth failure was tried at start";
        EXPECT_EQ(0u, RunProgram(Driver("upload-now --upload " + url), 120000));
        EXPECT_EQ(5, CountUploadRequests());
        EXPECT_EQ("bp-5", ReadRecordedUploadId(1));
    }
    {
        SCOPED_TRACE("a server that asks for more than a day waits a day");
        fresh(1, {"503 retry-after=1000000"});
        EXPECT_EQ(0u, RunProgram(Driver("upload-now --upload " + url), 120000));
        const std::vector<std::string> line = ReadRecordLine(1);
        ASSERT_EQ(6u, line.size());
        const long long pause = _strtoi64(line[4].c_str(), NULL, 10) - static_cast<long long>(time(NULL));
        EXPECT_GT(pause, 24 * 3600 - 600);
        EXPECT_LE(pause, 24 * 3600);
    }
    {
        SCOPED_TRACE("the line of a dump that is gone goes at the next write");
        // Newest first by number: dump 2 fails, dump 1 goes.
        fresh(2, {"500"});
        EXPECT_EQ(0u, RunProgram(Driver("upload-now --upload " + url), 120000));
        EXPECT_EQ("accepted", ReadRecordLine(1).at(2));
        EXPECT_EQ("failing", ReadRecordLine(2).at(2));
        ASSERT_TRUE(DeleteFileA(DumpName(1).c_str()));
        EXPECT_EQ(0u, RunProgram(Driver("upload-now --upload " + url), 120000));
        EXPECT_EQ("accepted", ReadRecordLine(2).at(2));
        EXPECT_TRUE(ReadRecordLine(1).empty()) << "the record kept a deleted dump's line";
    }
    {
        SCOPED_TRACE("a crash loop that ends during every send");
        fresh(1, std::vector<std::string>(12, "hang"));
        for (int start = 0; start < 11; ++start) {
            // Ends once its request is at the server (or the day's ten are spent).
            EXPECT_EQ(0u, RunProgram(Driver("exit-during-upload --number " + std::to_string(start + 1) +
                                            " --upload " + url),
                                     120000));
        }
        EXPECT_EQ(10, CountUploadRequests());
    }
    {
        SCOPED_TRACE("two processes uploading at once");
        fresh(1, {"slow 3"});
        PROCESS_INFORMATION first;
        PROCESS_INFORMATION second;
        ASSERT_TRUE(StartProgram(Driver("upload-now --upload " + url), &first));
        ASSERT_TRUE(StartProgram(Driver("upload-now --upload " + url), &second));
        EXPECT_EQ(0u, WaitForExitCode(&first, 120000));
        EXPECT_EQ(0u, WaitForExitCode(&second, 120000));
        EXPECT_EQ(1, CountUploadRequests()) << "one dump sent twice at once";
    }
}

// What a reduced dump keeps of each thread's stack: the crashed thread's first,
// whatever the others hold (81 threads 300 KiB deep would take more than the 4 MiB
// of all stacks), at most 64 KiB of any, and the memory on both sides of the
// faulting instruction.
TEST_F(ClientTest, ReducedDumpsKeepTheCrashedStackFirst)
{
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const std::string reduced = OwnFile("deep.dmp");
    DeleteFileA(reduced.c_str());
    EXPECT_EQ(fault, RunProgram(Driver("access-violation --deep-threads 81"), 120000));
    ASSERT_EQ(0u, RunProgram(Driver("reduce-dump --number 1 --to \"" + reduced + "\""), 60000));
    DUMP_VIEW view;
    ASSERT_TRUE(OpenDump(reduced, &view));
    const auto* exception = static_cast<const MINIDUMP_EXCEPTION_STREAM*>(ReadStream(view, ExceptionStream));
    const auto* threads = static_cast<const MINIDUMP_THREAD_LIST*>(ReadStream(view, ThreadListStream));
    const auto* memory = static_cast<const MINIDUMP_MEMORY_LIST*>(ReadStream(view, MemoryListStream));
    ASSERT_TRUE(exception && threads && memory);
    EXPECT_GE(threads->NumberOfThreads, 82u);
    ULONG32 crashedStack = 0;
    ULONG32 fullStacks = 0;
    for (ULONG32 t = 0; t < threads->NumberOfThreads; ++t) {
        const MINIDUMP_THREAD& thread = threads->Threads[t];
        EXPECT_LE(thread.Stack.Memory.DataSize, 64u * 1024) << "thread " << thread.ThreadId;
        fullStacks += thread.Stack.Memory.DataSize == 64u * 1024 ? 1 : 0;
        crashedStack = thread.ThreadId == exception->ThreadId ? thread.Stack.Memory.DataSize : crashedStack;
    }
    EXPECT_GT(crashedStack, 0u) << "the crashed thread kept no stack";
    EXPECT_GE(fullStacks, 60u) << "the deep threads kept less than their share";
    ULONG64 stackBytes = 0;
    for (ULONG32 t = 0; t < threads->NumberOfThreads; ++t) {
        stackBytes += threads->Threads[t].Stack.Memory.DataSize;
    }
    // All the stacks within their budget of 4 MiB (and a piece's slack around an
    // instruction): 82 threads of 64 KiB each would be 5.3 MB.
    EXPECT_LE(stackBytes, 4u * 1024 * 1024 + 64 * 1024) << "the stack budget was never spent";
    auto held = [&](ULONG64 address) {
        for (ULONG32 i = 0; i < memory->NumberOfMemoryRanges; ++i) {
            const MINIDUMP_MEMORY_DESCRIPTOR& range = memory->MemoryRanges[i];
            if (address >= range.StartOfMemoryRange &&
                address - range.StartOfMemoryRange < range.Memory.DataSize) {
                return true;
            }
        }
        return false;
    };
    const ULONG64 at = exception->ExceptionRecord.ExceptionAddress;
    EXPECT_TRUE(held(at - 256)) << "nothing kept before the faulting instruction";
    EXPECT_TRUE(held(at + 255)) << "nothing kept after the faulting instruction";
    CloseDump(&view);
    DeleteFileA(reduced.c_str());
}

// Uploads over https, through the system's TLS and certificate checks, to the
// server that tests/https-upload-check.sh starts with each of its certificates in
// turn (MAROVENT_TEST_HTTPS_CASE): one from an authority the machine trusts gets
// the dump; one from an authority nobody trusts, or one for another name, gets
// nothing, and the dump is a failure to try again later, not a refusal.
TEST_F(ClientTest, UploadsGoOverHttps)
{
    const char* name = getenv("MAROVENT_TEST_HTTPS_CASE");
    const char* port = getenv("MAROVENT_TEST_UPLOAD_PORT");
    ASSERT_TRUE(name != NULL && port != NULL) << "run by tests/https-upload-check.sh, which starts the server";
    const std::string which = name;
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const std::string url = std::string("https://localhost:") + port + "/submit";
    ForgetUploads(dumpFolder_);
    EXPECT_EQ(fault, RunProgram(Driver("access-violation --annotate"), 120000));
    EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload " + url), 120000));
    if (which == "good") {
        ASSERT_EQ(1, CountUploadRequests());
        EXPECT_TRUE(ReadUploadRequest(1).at("faults").empty()) << ReadUploadRequest(1).dump();
        EXPECT_EQ("bp-1", ReadRecordedUploadId(1));
    } else {
        EXPECT_EQ(0, CountUploadRequests()) << which << ": the dump went to a server that is not the one named";
        const std::vector<std::string> line = ReadRecordLine(1);
        ASSERT_EQ(6u, line.size()) << which;
        EXPECT_EQ("failing", line[2]) << which;
    }
}
