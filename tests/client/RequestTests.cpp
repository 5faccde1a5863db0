// Dumps on request and hang dumps, and how they meet crashes.

#include "../ClientTestSupport.h"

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
