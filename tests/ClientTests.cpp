// The crash hand-off library in a real application (CrashSample.exe): each kind of
// crash reaches the real watcher and becomes a dump.

#include "../client/MaroventCrashHandoff.h"
#include "../dump/DumpNaming.h"
#include "TestSupport.h"

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Under qemu's x86 emulator, Wine cannot tell which processor fault it got and
// reports a fault as an illegal instruction (a division by zero as an invalid
// floating-point operation). The dump then carries that code, and so does the
// process's exit.
bool IsX86Emulated()
{
    const char* flag = getenv("MAROVENT_TEST_EMULATED_X86");
    return flag != NULL && flag[0] == '1';
}

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dumpFolder_ = GetDumpFolderPath();
        RemoveFolder(dumpFolder_);
    }
    std::string DumpName(int number) const { return DumpFileName(dumpFolder_, number); }
    static std::string Sample(const std::string& arguments)
    {
        return "\"" + GetProgramFolder() + "\\CrashSample.exe\" " + arguments;
    }
    std::string dumpFolder_;
};

// The dump's exception and where its context stopped.
struct CRASH_FACTS {
    bool Found;
    ULONG32 Code;
    bool ThreadListed;
    bool InstructionInSample;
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
    if (exception != NULL && threads != NULL && modules != NULL) {
        facts.Found = true;
        facts.Code = exception->ExceptionRecord.ExceptionCode;
        for (ULONG32 i = 0; i < threads->NumberOfThreads; ++i) {
            facts.ThreadListed = facts.ThreadListed || threads->Threads[i].ThreadId == exception->ThreadId;
        }
        const CONTEXT* context = reinterpret_cast<const CONTEXT*>(base + exception->ThreadContext.Rva);
        for (ULONG32 i = 0; i < modules->NumberOfModules && i < names.size(); ++i) {
            const MINIDUMP_MODULE& module = modules->Modules[i];
            if (names[i] == "crashsample.exe" && context->Eip >= module.BaseOfImage &&
                context->Eip < module.BaseOfImage + module.SizeOfImage) {
                facts.InstructionInSample = true;
            }
        }
    }
    CloseDump(&dump);
    return facts;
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
        if (lstrcmpiA(entry.szExeFile, "MaroventAppWatcher.exe") == 0 &&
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
        RemoveFolder(dumpFolder_);
        const DWORD expected = emulated ? c.emulatedCode : c.code;
        EXPECT_EQ(expected, RunProgram(Sample(c.kind), 120000));
        ASSERT_TRUE(FileExists(DumpName(1)));
        EXPECT_FALSE(FileExists(DumpName(2)));
        const CRASH_FACTS facts = ReadCrash(DumpName(1));
        ASSERT_TRUE(facts.Found);
        EXPECT_EQ(expected, facts.Code);
        EXPECT_TRUE(facts.ThreadListed);
        EXPECT_TRUE(facts.InstructionInSample);
    }
}

// Both threads fault at once; only one may hand off, and the record must be that
// one thread's, whole: the dump names one of the two, and the crash context is
// that thread's own (its stack pointer lies in that thread's stack).
TEST_F(ClientTest, TwoThreadsCrashingTogetherMakeOneDump)
{
    const std::string idsPath = GetProgramFolder() + "\\two-threads.ids";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        RemoveFolder(dumpFolder_);
        DeleteFileA(idsPath.c_str());
        const DWORD exitCode = RunProgram(Sample("two-threads --ids \"" + idsPath + "\""), 120000);
        EXPECT_EQ(IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION, exitCode);
        ASSERT_TRUE(FileExists(DumpName(1)));
        EXPECT_FALSE(FileExists(DumpName(2)));
        EXPECT_TRUE(ReadCrash(DumpName(1)).InstructionInSample);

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
        EXPECT_EQ(exception->ExceptionRecord.ExceptionAddress, context->Eip);
        for (ULONG32 i = 0; i < threads->NumberOfThreads; ++i) {
            const MINIDUMP_THREAD& thread = threads->Threads[i];
            const ULONG64 stackStart = thread.Stack.StartOfMemoryRange;
            const bool onItsStack = context->Esp >= stackStart && context->Esp < stackStart + thread.Stack.Memory.DataSize;
            EXPECT_EQ(thread.ThreadId == exception->ThreadId, onItsStack) << "thread " << thread.ThreadId;
        }
        CloseDump(&dump);
    }
}

TEST_F(ClientTest, WithoutAWatcherTheApplicationStillEndsPromptly)
{
    // No file at all, and a file that is no program.
    const std::string notAProgram = GetProgramFolder() + "\\not-a-program.exe";
    FILE* file = fopen(notAProgram.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs("this is no program", file);
    fclose(file);
    const std::string watchers[] = {GetProgramFolder() + "\\no-such-folder\\MaroventAppWatcher.exe", notAProgram};
    for (const std::string& watcher : watchers) {
        SCOPED_TRACE(watcher);
        const DWORD started = GetTickCount();
        const DWORD exitCode = RunProgram(Sample("abort --watcher \"" + watcher + "\""), 60000);
        EXPECT_EQ(MAROVENT_EXCEPTION_ABORT, exitCode);
        EXPECT_LT(GetTickCount() - started, 30000u);
        EXPECT_FALSE(FileExists(dumpFolder_));
    }
    DeleteFileA(notAProgram.c_str());
}

// The watcher is made ready (suspended) at install. One that is never needed goes
// away with the application, whether it exits or is ended from outside, and it
// holds nothing meanwhile: another watcher still runs beside it.
TEST_F(ClientTest, NoWatcherOutlivesTheApplication)
{
    ASSERT_EQ(0, WaitForWatcherCount(0));
    EXPECT_EQ(0u, RunProgram(Sample("exit"), 60000));
    EXPECT_EQ(0, WaitForWatcherCount(0)) << "after a normal exit";

    PROCESS_INFORMATION sample;
    ASSERT_TRUE(StartProgram(Sample("wait"), &sample));
    EXPECT_EQ(1, WaitForWatcherCount(1, sample.dwProcessId)) << "no ready watcher while the application runs";
    const std::string watcher = "\"" + GetProgramFolder() + "\\MaroventAppWatcher.exe\"";
    EXPECT_EQ(0u, RunProgram(watcher, 60000)) << "the ready watcher holds the single-instance guard";
    TerminateProcess(sample.hProcess, 9);
    WaitForSingleObject(sample.hProcess, 60000);
    CloseHandle(sample.hThread);
    CloseHandle(sample.hProcess);
    EXPECT_EQ(0, WaitForWatcherCount(0)) << "after the application was ended from outside";
}
