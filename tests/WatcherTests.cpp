// The real MaroventAppWatcher.exe, started as a crashing application would start it.

#include "../dump/DumpNaming.h"
#include "../watcher/CaptureSequence.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace {

const char WatcherMutexName[] = "Global\\76465n0-1rjtd9E1-48cf-Bgdr6858-ethefhjhr5w56____";
const DWORD RefusedExitCode = 0xFFFFFFFF;

class WatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dumpFolder_ = GetDumpFolderPath();
        ASSERT_FALSE(dumpFolder_.empty());
        RemoveFolder(dumpFolder_);
        ASSERT_FALSE(FileExists(dumpFolder_));
    }

    void TearDown() override
    {
        if (standIn_.Process != NULL) {
            StopStandIn(&standIn_);
        }
    }

    DWORD RunWatcher(const std::string& arguments = "")
    {
        return RunProgram("\"" + GetProgramFolder() + "\\MaroventAppWatcher.exe\"" +
                          (arguments.empty() ? "" : " " + arguments));
    }

    std::string DumpName(int number) const { return DumpFileName(dumpFolder_, number); }

    // Starts a stand-in that publishes a crash with `mode` and reads back its record.
    void Crash(const std::string& mode, CRASH_HANDOFF_RECORD* record)
    {
        ASSERT_TRUE(StartStandIn(mode, &standIn_));
        ASSERT_TRUE(ReadCrashHandoff(record));
    }

    std::string dumpFolder_;
    STAND_IN standIn_ = {};
};

}  // namespace

TEST_F(WatcherTest, RefusesToRunBesideAnotherWatcher)
{
    CRASH_HANDOFF_RECORD record;
    Crash("normal", &record);

    // This test process holds the guard, as a running watcher would.
    HANDLE guard = CreateMutexA(NULL, FALSE, WatcherMutexName);
    ASSERT_NE(guard, nullptr);
    EXPECT_EQ(RefusedExitCode, RunWatcher());
    EXPECT_FALSE(FileExists(dumpFolder_));

    // Once the other watcher is gone, the next one runs.
    CloseHandle(guard);
    EXPECT_EQ(0u, RunWatcher());
    EXPECT_TRUE(FileExists(DumpName(1)));
}

TEST_F(WatcherTest, EndsQuietlyWhenThereIsNothingToDump)
{
    struct {
        const char* name;
        const char* standInMode;  // NULL: nothing is published at all
    } cases[] = {
        {"no mapping", NULL},
        {"a single-page mapping", "small"},
        {"an all-zero record (process id 0)", "zero"},
        {"a process id that cannot be opened", "normal+pid=0x7FFFFFF0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.standInMode != NULL) {
            ASSERT_TRUE(StartStandIn(c.standInMode, &standIn_));
        }
        EXPECT_EQ(0u, RunWatcher());
        // The pass ended before the dump folder was looked up, so it was not created.
        EXPECT_FALSE(FileExists(dumpFolder_));
        if (c.standInMode != NULL) {
            StopStandIn(&standIn_);
        }
    }
}

TEST_F(WatcherTest, AFileInPlaceOfTheDumpFolderIsLeftAlone)
{
    HANDLE file = CreateFileA(dumpFolder_.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, "not a folder", 12, &written, NULL));
    CloseHandle(file);

    CRASH_HANDOFF_RECORD record;
    Crash("normal", &record);
    EXPECT_EQ(0u, RunWatcher());
    EXPECT_EQ("not a folder", ReadWholeFile(dumpFolder_));
    EXPECT_FALSE(GetFileAttributesA(dumpFolder_.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    DeleteFileA(dumpFolder_.c_str());
}

TEST_F(WatcherTest, IgnoresItsArguments)
{
    CRASH_HANDOFF_RECORD record;
    Crash("normal", &record);
    const std::string argumentLists[] = {"--help", "/? -x", "\"C:\\some where\\else.dmp\" 1 2 3",
                                         "Local\\MaroventFileMappingObject", std::string(2000, 'a')};
    int number = 0;
    for (const std::string& arguments : argumentLists) {
        SCOPED_TRACE(arguments.substr(0, 40));
        EXPECT_EQ(0u, RunWatcher(arguments));
        ExpectDumpOfRecord(DumpName(++number), record, record.ExceptionRecord.NumberParameters);
    }
}

TEST_F(WatcherTest, NobodyElseCanOpenTheDumpWhileItIsWritten)
{
    CRASH_HANDOFF_RECORD record;
    // Large enough that its dump takes seconds to write.
    Crash("normal+allocate=160", &record);
    PROCESS_INFORMATION watcher;
    ASSERT_TRUE(StartProgram("\"" + GetProgramFolder() + "\\MaroventAppWatcher.exe\"", &watcher));
    for (int i = 0; i < 600 && !FileExists(DumpName(1)); ++i) {
        Sleep(50);
    }
    // Any opener, for any access and with every kind of sharing, is turned away
    // while the watcher still has the file.
    HANDLE other = CreateFileA(DumpName(1).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING, 0, NULL);
    const DWORD error = GetLastError();
    const bool stillRunning = WaitForSingleObject(watcher.hProcess, 0) == WAIT_TIMEOUT;
    EXPECT_EQ(INVALID_HANDLE_VALUE, other);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), error);
    EXPECT_TRUE(stillRunning) << "the dump was finished before it could be tried";
    if (other != INVALID_HANDLE_VALUE) {
        CloseHandle(other);
    }
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(watcher.hProcess, 300000));
    DWORD exitCode = 1;
    GetExitCodeProcess(watcher.hProcess, &exitCode);
    EXPECT_EQ(0u, exitCode);
    CloseHandle(watcher.hThread);
    CloseHandle(watcher.hProcess);
    ExpectDumpOfRecord(DumpName(1), record, record.ExceptionRecord.NumberParameters);
}

// Runs last, and leaves its dumps in the prefix's dump folder: the checks that run
// after this program (the debugger, the files' Unix mode bits) look at them.
TEST_F(WatcherTest, CrashesBecomeNumberedDumps)
{
    CRASH_HANDOFF_RECORD record;
    Crash("normal", &record);
    ASSERT_EQ(0u, RunWatcher());
    ExpectDumpOfRecord(DumpName(1), record, record.ExceptionRecord.NumberParameters);

    // The record is not consumed: a second watcher writes the next number.
    ASSERT_EQ(0u, RunWatcher());
    ExpectDumpOfRecord(DumpName(2), record, record.ExceptionRecord.NumberParameters);
    EXPECT_FALSE(FileExists(DumpName(3)));
    StopStandIn(&standIn_);

    FILE* facts = fopen((dumpFolder_ + "\\..\\MaroventTempFile1.txt").c_str(), "w");
    ASSERT_NE(facts, nullptr);
    fprintf(facts, "thread 0x%lx\ncode 0x%08lx\n", record.ThreadId, record.ExceptionRecord.ExceptionCode);
    fclose(facts);

    // No real crash has more than 15 parameters; a record claiming 200 still gives a
    // complete dump, with the count cut to 15, and the grant after it.
    Crash("normal+params=200", &record);
    ASSERT_EQ(200u, record.ExceptionRecord.NumberParameters);
    ASSERT_EQ(0u, RunWatcher());
    ExpectDumpOfRecord(DumpName(3), record, EXCEPTION_MAXIMUM_PARAMETERS);
}

namespace {

// Stands in for OpenProcess: records each call and grants only XP's mask, as XP
// does (Wine, like Vista and later, grants both).
DWORD requestedMasks[4];
int requestCount = 0;
HANDLE WINAPI OpenProcessAsXpDoes(DWORD access, BOOL inheritHandle, DWORD processId)
{
    if (requestCount < 4) {
        requestedMasks[requestCount] = access;
    }
    ++requestCount;
    return access == XpProcessAllAccess ? OpenProcess(access, inheritHandle, processId) : NULL;
}

}  // namespace

TEST(OpenCrashedProcess, AsksForVistasFullAccessFirstAndFallsBackToXps)
{
    requestCount = 0;
    HANDLE process = OpenCrashedProcess(GetCurrentProcessId(), OpenProcessAsXpDoes);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(GetCurrentProcessId(), GetProcessId(process));
    CloseHandle(process);
    ASSERT_EQ(2, requestCount);
    EXPECT_EQ(0x1FFFFFu, requestedMasks[0]);
    EXPECT_EQ(0x1F0FFFu, requestedMasks[1]);

    // The system's own OpenProcess grants the first mask here.
    process = OpenCrashedProcess(GetCurrentProcessId());
    ASSERT_NE(process, nullptr);
    CloseHandle(process);
    // A process that cannot be opened with either mask gives NULL.
    requestCount = 0;
    EXPECT_EQ(nullptr, OpenCrashedProcess(0, OpenProcessAsXpDoes));
    EXPECT_EQ(2, requestCount);
}
