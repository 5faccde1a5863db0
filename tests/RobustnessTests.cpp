// Whatever the hand-off record holds and whatever happens around it, the watcher
// ends with 0 (or -1 beside another watcher) in bounded time, writes only dump files
// and never changes a dump that was already there.

#include "../dump/DumpNaming.h"
#include "TestSupport.h"

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

const DWORD WatcherTimeLimitMs = 120000;

std::string WatcherCommand()
{
    return "\"" + GetProgramFolder() + "\\MaroventAppWatcher.exe\"";
}

// A thread of the given process, or 0.
DWORD FindThreadOf(DWORD processId)
{
    DWORD threadId = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    THREADENTRY32 entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more && threadId == 0; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == processId) {
            threadId = entry.th32ThreadID;
        }
    }
    CloseHandle(snapshot);
    return threadId;
}

class RobustnessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dumpFolder_ = GetDumpFolderPath();
        RemoveFolder(dumpFolder_);
        ASSERT_TRUE(CreateDirectoryA(dumpFolder_.c_str(), NULL));
        // An earlier dump, which nothing may touch.
        sentinel_ = DumpFileName(dumpFolder_, 1);
        sentinelBytes_ = "MDMP earlier dump " + std::string(10000, '\x42');
        FILE* file = fopen(sentinel_.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fwrite(sentinelBytes_.data(), 1, sentinelBytes_.size(), file);
        fclose(file);
    }

    void TearDown() override
    {
        if (mapping_ != NULL) {
            CloseHandle(mapping_);
        }
        EXPECT_EQ(sentinelBytes_, ReadWholeFile(sentinel_)) << "an earlier dump was changed";
        ExpectOnlyDumpFiles();
    }

    // Publishes any 804 bytes as the hand-off record, as a (broken) application might.
    void Publish(const CRASH_HANDOFF_RECORD& record)
    {
        if (mapping_ == NULL) {
            mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                          static_cast<DWORD>(MaroventHandoffViewSize), MAROVENT_HANDOFF_MAPPING_NAME);
            ASSERT_NE(mapping_, nullptr);
        }
        void* view = MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, sizeof(record));
        ASSERT_NE(view, nullptr);
        memcpy(view, &record, sizeof(record));
        UnmapViewOfFile(view);
    }

    // Runs the watcher and checks that it ended with 0 within the time limit.
    void RunWatcherExpectingZero(const char* what)
    {
        const DWORD started = GetTickCount();
        EXPECT_EQ(0u, RunProgram(WatcherCommand(), WatcherTimeLimitMs)) << what;
        EXPECT_LT(GetTickCount() - started, WatcherTimeLimitMs) << what;
    }

    void ExpectOnlyDumpFiles()
    {
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((dumpFolder_ + "\\*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) {
            return;
        }
        do {
            const std::string name = found.cFileName;
            if (name == "." || name == "..") {
                continue;
            }
            EXPECT_FALSE(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) << name;
            EXPECT_EQ(0u, name.find("MaroventTempFile")) << name;
            EXPECT_EQ(name.size() - 4, name.rfind(".dmp")) << name;
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }

    int CountDumps()
    {
        int count = 0;
        for (int n = 1; n < 1000; ++n) {
            count += FileExists(DumpFileName(dumpFolder_, n)) ? 1 : 0;
        }
        return count;
    }

    std::string dumpFolder_;
    std::string sentinel_;
    std::string sentinelBytes_;
    HANDLE mapping_ = NULL;
};

void FillRandom(std::mt19937& random, void* target, size_t size)
{
    unsigned char* bytes = static_cast<unsigned char*>(target);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(random());
    }
}

}  // namespace

TEST_F(RobustnessTest, RandomRecordsWithoutALiveProcess)
{
    // Random bytes throughout: the process id names no process (or, rarely, some
    // process that then gets dumped; either way the watcher must end cleanly).
    std::mt19937 random(20261213);
    for (int i = 0; i < 180; ++i) {
        CRASH_HANDOFF_RECORD record;
        FillRandom(random, &record, sizeof(record));
        if (i % 3 == 0) {
            record.ProcessId &= 0xFFFC;  // small ids, like Wine's and Windows' real ones
        }
        Publish(record);
        RunWatcherExpectingZero(("random record " + std::to_string(i)).c_str());
    }
}

TEST_F(RobustnessTest, RandomCrashesOfALiveProcess)
{
    STAND_IN standIn;
    ASSERT_TRUE(StartStandIn("none", &standIn));
    const DWORD threadId = FindThreadOf(standIn.ProcessId);
    ASSERT_NE(0u, threadId);

    // Valid ids around a random exception record and context: chained records and
    // addresses that point nowhere, parameter counts far beyond 15, garbage flags.
    std::mt19937 random(4711);
    const DWORD parameterCounts[] = {0, 15, 16, 40, 150, 200, 0x7FFFFFFF, 0xFFFFFFFF};
    const int cases = 20;
    for (int i = 0; i < cases; ++i) {
        CRASH_HANDOFF_RECORD record;
        FillRandom(random, &record, sizeof(record));
        record.ProcessId = standIn.ProcessId;
        record.ThreadId = threadId;
        record.ExceptionRecord.NumberParameters = parameterCounts[i % 8];
        Publish(record);
        RunWatcherExpectingZero(("random crash " + std::to_string(i)).c_str());

        // A complete dump of the crash as published, the count cut to at most 15.
        const std::string path = DumpFileName(dumpFolder_, i + 2);
        DUMP_VIEW dump;
        ASSERT_TRUE(OpenDump(path, &dump)) << i;
        const MINIDUMP_EXCEPTION_STREAM* exception =
            static_cast<const MINIDUMP_EXCEPTION_STREAM*>(ReadStream(dump, ExceptionStream));
        ASSERT_NE(exception, nullptr) << i;
        EXPECT_EQ(record.ExceptionRecord.ExceptionCode, exception->ExceptionRecord.ExceptionCode) << i;
        EXPECT_LE(exception->ExceptionRecord.NumberParameters, 15u) << i;
        EXPECT_NE(nullptr, ReadStream(dump, Memory64ListStream)) << i;
        CloseDump(&dump);
    }
    StopStandIn(&standIn);
    EXPECT_EQ(cases + 1, CountDumps());
}

TEST_F(RobustnessTest, IdsThatDoNotFitTogether)
{
    STAND_IN standIn;
    ASSERT_TRUE(StartStandIn("none", &standIn));
    std::mt19937 random(99);

    // The crashed process's id with a thread of another process (our own).
    CRASH_HANDOFF_RECORD record;
    FillRandom(random, &record, sizeof(record));
    record.ExceptionRecord.NumberParameters = 2;
    record.ProcessId = standIn.ProcessId;
    record.ThreadId = GetCurrentThreadId();
    Publish(record);
    RunWatcherExpectingZero("a thread of another process");
    StopStandIn(&standIn);

    // A process that exited at once: its id may no longer be opened, or it is
    // opened and cannot be dumped.
    PROCESS_INFORMATION shortLived;
    ASSERT_TRUE(StartProgram("\"" + GetProgramFolder() + "\\StandInApp.exe\"", &shortLived));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(shortLived.hProcess, 60000));
    DWORD exitCode = 0;
    GetExitCodeProcess(shortLived.hProcess, &exitCode);
    EXPECT_EQ(2u, exitCode);  // its usage error, right away
    record.ProcessId = shortLived.dwProcessId;
    record.ThreadId = shortLived.dwThreadId;
    Publish(record);
    RunWatcherExpectingZero("a process that has exited, its handle still open");
    CloseHandle(shortLived.hThread);
    CloseHandle(shortLived.hProcess);
    RunWatcherExpectingZero("a process that has exited and is gone");
}

TEST_F(RobustnessTest, SeveralWatchersAtOnceNeverShareAName)
{
    STAND_IN standIn;
    ASSERT_TRUE(StartStandIn("normal", &standIn));
    const int count = 4;
    PROCESS_INFORMATION watchers[count];
    for (PROCESS_INFORMATION& watcher : watchers) {
        ASSERT_TRUE(StartProgram(WatcherCommand(), &watcher));
    }
    int wrote = 0;
    for (PROCESS_INFORMATION& watcher : watchers) {
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(watcher.hProcess, WatcherTimeLimitMs));
        DWORD exitCode = 1;
        GetExitCodeProcess(watcher.hProcess, &exitCode);
        EXPECT_TRUE(exitCode == 0 || exitCode == 0xFFFFFFFF) << exitCode;
        wrote += exitCode == 0 ? 1 : 0;
        CloseHandle(watcher.hThread);
        CloseHandle(watcher.hProcess);
    }
    StopStandIn(&standIn);
    // Each watcher that ran wrote its own number: as many new dumps as watchers that ran.
    EXPECT_GE(wrote, 1);
    EXPECT_EQ(wrote + 1, CountDumps());
}

TEST_F(RobustnessTest, TheCrashedProcessKilledWhileItsDumpIsWritten)
{
    STAND_IN standIn;
    // Large enough that its dump takes seconds to write.
    ASSERT_TRUE(StartStandIn("normal+allocate=160", &standIn));
    PROCESS_INFORMATION watcher;
    ASSERT_TRUE(StartProgram(WatcherCommand(), &watcher));

    // Wait until the dump file exists, then kill the crashed process under it.
    const std::string dump = DumpFileName(dumpFolder_, 2);
    for (int i = 0; i < 600 && !FileExists(dump); ++i) {
        Sleep(50);
    }
    EXPECT_TRUE(FileExists(dump));
    Sleep(300);
    TerminateProcess(standIn.Process, 9);
    StopStandIn(&standIn);

    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(watcher.hProcess, WatcherTimeLimitMs));
    DWORD exitCode = 1;
    GetExitCodeProcess(watcher.hProcess, &exitCode);
    EXPECT_EQ(0u, exitCode);
    CloseHandle(watcher.hThread);
    CloseHandle(watcher.hProcess);

    // Whatever got written stays, closed.
    HANDLE file = CreateFileA(dump.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
}
