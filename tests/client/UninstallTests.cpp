// Uninstall and the library's lifecycle: everything given back, whatever races it.

#include "../ClientTestSupport.h"

// Uninstall gives back what install took: the uninstalled process's own crash is
// not handed off and ends at once (the run time's abort, no dump, no watcher);
// installed again, its crash is dumped; and once it has uninstalled, another
// process of the same session can install (the section is released) and gets its
// dumps, while the first goes on with no watcher of its own.
TEST_F(ClientTest, UninstallGivesEverythingBack)
{
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    // Against an install's own run: a crash handed off after all would wait a
    // watcher's start (15 s) more.
    DWORD code = 0;
    const DWORD installMs = TimeProgram(Driver("install"), 60000, &code);
    EXPECT_EQ(0u, code);
    const DWORD started = GetTickCount();
    EXPECT_EQ(RunTimeAbortExitCode, RunProgram(Driver("uninstall"), 240000));
    EXPECT_LT(GetTickCount() - started, BoundBeside(installMs, marovent::WatcherStartTimeoutMs / 2))
        << "an install took " << installMs << " ms";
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
        // Its uninstall fails there (it uninstalled before): its logger, which
        // waits for a thread of its own, is not called under the loader lock.
        {"a plug-in whose uninstall in DllMain fails, with a logger", host + " logger-detach", AppFilterExitCode, 0},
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
