// Install: what it says, what it leaves, and its watcher.

#include "../ClientTestSupport.h"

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
            EXPECT_LT(GetTickCount() - started, BoundBeside(installMs, marovent::WatcherStartTimeoutMs / 2))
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
