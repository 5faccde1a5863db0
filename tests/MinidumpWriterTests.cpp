// The minidump writer against a live stand-in application that really crashed.

#include "../dump/MinidumpWriter.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace {

class MinidumpWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dumpFolder_ = GetProgramFolder() + "\\dumps";
        CreateDirectoryA(dumpFolder_.c_str(), NULL);
        // A raised exception with parameters, so that they can be compared too.
        ASSERT_TRUE(StartStandIn("raise", &standIn_));
        ASSERT_TRUE(ReadCrashHandoff(&record_));
        ASSERT_EQ(standIn_.ProcessId, GetHandoffProcessId(&record_));
    }

    void TearDown() override
    {
        if (standIn_.Process != NULL) {
            StopStandIn(&standIn_);
        }
    }

    std::string DumpPath(const char* name) const { return dumpFolder_ + "\\" + name; }

    bool Write(HANDLE process, const std::string& path)
    {
        EXCEPTION_POINTERS pointers = GetHandoffExceptionPointers(&record_);
        return WriteCrashDump(process, &pointers, path, GetHandoffThreadId(&record_));
    }

    std::string dumpFolder_;
    STAND_IN standIn_ = {};
    CRASH_HANDOFF_RECORD record_;
};

// Nobody else holds the file: an exclusive open succeeds at once.
bool IsClosed(const std::string& path)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(file);
    return true;
}

}  // namespace

// Left in the build tree (bin/dumps/writer-live.dmp) for the debugger check and
// for anyone who wants to look at a real dump.
TEST_F(MinidumpWriterTest, WritesAFullDumpOfTheCrash)
{
    const std::string path = DumpPath("writer-live.dmp");
    DeleteFileA(path.c_str());
    HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, standIn_.ProcessId);
    ASSERT_NE(process, nullptr);

    // The writer must ask the handle for the id, not trust the record.
    record_.ProcessId = 0;
    ASSERT_TRUE(Write(process, path));
    EXPECT_TRUE(IsClosed(path));

    // The caller's handle is still open and still names the live process.
    DWORD exitCode = 0;
    EXPECT_EQ(standIn_.ProcessId, GetProcessId(process));
    EXPECT_TRUE(GetExitCodeProcess(process, &exitCode));
    EXPECT_EQ(static_cast<DWORD>(STILL_ACTIVE), exitCode);
    CloseHandle(process);

    // The stand-in raised its exception with three parameters: they must all arrive.
    ASSERT_EQ(3u, record_.ExceptionRecord.NumberParameters);
    ExpectDumpOfRecord(path, record_, record_.ExceptionRecord.NumberParameters);

    // The process id in the dump is the one the handle reports.
    DUMP_VIEW dump;
    ASSERT_TRUE(OpenDump(path, &dump));
    const MINIDUMP_MISC_INFO* misc = static_cast<const MINIDUMP_MISC_INFO*>(ReadStream(dump, MiscInfoStream));
    ASSERT_NE(misc, nullptr);
    EXPECT_EQ(standIn_.ProcessId, misc->ProcessId);
    CloseDump(&dump);

    // What the debugger check expects to find in this dump.
    FILE* facts = fopen((dumpFolder_ + "\\writer-live.txt").c_str(), "w");
    ASSERT_NE(facts, nullptr);
    fprintf(facts, "thread 0x%lx\ncode 0x%08lx\n", record_.ThreadId, record_.ExceptionRecord.ExceptionCode);
    fclose(facts);
}

TEST_F(MinidumpWriterTest, FailsWithoutCreatingAFileItCannotCreate)
{
    HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, standIn_.ProcessId);
    ASSERT_NE(process, nullptr);
    const std::string missingFolder = DumpPath("no-such-folder");
    RemoveFolder(missingFolder);
    const std::string names[] = {"", missingFolder + "\\x.dmp"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Write(process, name));
    }
    EXPECT_FALSE(FileExists(missingFolder));
    CloseHandle(process);
}

TEST_F(MinidumpWriterTest, LeavesTheFileClosedWhenTheDumpFails)
{
    // A handle that may not read the process, and a handle to a process that has ended.
    HANDLE limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, standIn_.ProcessId);
    ASSERT_NE(limited, nullptr);
    const std::string limitedPath = DumpPath("writer-limited.dmp");
    DeleteFileA(limitedPath.c_str());
    EXPECT_FALSE(Write(limited, limitedPath));
    EXPECT_TRUE(FileExists(limitedPath));
    EXPECT_TRUE(IsClosed(limitedPath));
    CloseHandle(limited);

    HANDLE ended = OpenProcess(PROCESS_ALL_ACCESS, FALSE, standIn_.ProcessId);
    ASSERT_NE(ended, nullptr);
    StopStandIn(&standIn_);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ended, 0));
    const std::string endedPath = DumpPath("writer-ended.dmp");
    DeleteFileA(endedPath.c_str());
    EXPECT_FALSE(Write(ended, endedPath));
    EXPECT_TRUE(FileExists(endedPath));
    EXPECT_TRUE(IsClosed(endedPath));
    CloseHandle(ended);
}
