// Every instance of the application gets its dumps; another token's objects are
// refused.

#include "../ClientTestSupport.h"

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
    // (shortened here to 3 s), then ends with its code and no dump. Against a
    // crash's own run with nothing held: one that waited for the holder would wait
    // the whole bound of minutes, or until this test lets go.
    const DWORD lockWaitMs = 3000;
    DWORD code = 0;
    const DWORD crashMs = TimeProgram(Driver("access-violation"), 240000, &code);
    EXPECT_EQ(fault, code);
    RemoveFolder(dumpFolder_);
    DeleteFileA(idsPath.c_str());
    PROCESS_INFORMATION holder;
    ASSERT_TRUE(StartProgram(Driver("hold-handoff-lock --ids \"" + idsPath + "\""), &holder));
    ASSERT_TRUE(WaitForHolder(idsPath)) << "the first instance never held the section";
    const DWORD crashed = GetTickCount();
    EXPECT_EQ(fault, RunProgram(Driver("access-violation --lock-wait " + std::to_string(lockWaitMs)), 240000));
    EXPECT_LT(GetTickCount() - crashed, BoundBeside(crashMs, 10 * lockWaitMs))
        << "a crash with nothing held took " << crashMs << " ms";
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
