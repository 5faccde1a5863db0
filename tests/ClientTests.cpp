// The crash hand-off library in a real application (CrashSample.exe): each kind of
// crash reaches the real watcher and becomes a dump.

#include "../client/MaroventCrashHandoff.h"
#include "../dump/DumpNaming.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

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

TEST_F(ClientTest, TwoThreadsCrashingTogetherMakeOneDump)
{
    const DWORD exitCode = RunProgram(Sample("two-threads"), 120000);
    EXPECT_EQ(IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION, exitCode);
    EXPECT_TRUE(FileExists(DumpName(1)));
    EXPECT_FALSE(FileExists(DumpName(2)));
    EXPECT_TRUE(ReadCrash(DumpName(1)).InstructionInSample);
}

TEST_F(ClientTest, WithoutAWatcherTheApplicationStillEndsPromptly)
{
    const std::string missing = GetProgramFolder() + "\\no-such-folder\\MaroventAppWatcher.exe";
    const DWORD started = GetTickCount();
    const DWORD exitCode = RunProgram(Sample("abort --watcher \"" + missing + "\""), 60000);
    EXPECT_EQ(MAROVENT_EXCEPTION_ABORT, exitCode);
    EXPECT_LT(GetTickCount() - started, 30000u);
    EXPECT_FALSE(FileExists(dumpFolder_));
}
