// The error-reporting helper (MaroventWerHelper.dll), driven by this test program
// playing the system's error-reporting process: it loads the helper and asks it
// about a crash of a real application that installed the crash hand-off
// (HelperTarget.exe), stopped as the system stops one, with the registration
// address that application registered. Windows itself calls the helper only for
// a fast fail on Windows 10 version 2004 and later; Wine never does.

#include "../client/ErrorReportingRegistration.h"
#include "../client/HandoffInternal.h"
#include "../dump/DumpNaming.h"
#include "TestSupport.h"
#include "../wer/WatcherRun.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The record the system hands the helper, with the fields of Windows 10 2004.
typedef MAROVENT_WER_EXCEPTION_INFORMATION WER_EXCEPTION_INFORMATION;
typedef HRESULT(WINAPI* EventCallback)(PVOID, const void*, BOOL*, PWSTR, PDWORD, PDWORD);
typedef HRESULT(WINAPI* SignatureCallback)(PVOID, const void*, DWORD, PWSTR, PDWORD, PWSTR, PDWORD);

const DWORD FastFailCode = 0xC0000409;
const DWORD FailFastCode = 0xC0000602;
const DWORD HeapCorruptionCode = 0xC0000374;
const ULONG_PTR StackCookieFastFail = 2;  // FAST_FAIL_STACK_COOKIE_CHECK_FAILURE

// A running HelperTarget.exe and what it wrote about itself.
struct TARGET {
    PROCESS_INFORMATION Process;
    ULONG_PTR Registration;
    ULONG_PTR CrashClaim;
    DWORD ThreadId;
    HANDLE Thread;
};

class ErrorReportingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dumpFolder_ = GetDumpFolderPath();
        RemoveFolder(dumpFolder_);
        helper_ = LoadLibraryA((GetProgramFolder() + "\\" TEST_HELPER_NAME).c_str());
        ASSERT_NE(helper_, nullptr);
        callback_ = reinterpret_cast<EventCallback>(
            reinterpret_cast<void*>(GetProcAddress(helper_, "OutOfProcessExceptionEventCallback")));
        signature_ = reinterpret_cast<SignatureCallback>(
            reinterpret_cast<void*>(GetProcAddress(helper_, "OutOfProcessExceptionEventSignatureCallback")));
        ASSERT_NE(callback_, nullptr);
        ASSERT_NE(signature_, nullptr);
        ASSERT_NE(GetProcAddress(helper_, "OutOfProcessExceptionEventDebuggerLaunchCallback"), nullptr);
    }
    void TearDown() override
    {
        if (helper_ != NULL) {
            FreeLibrary(helper_);
        }
    }
    std::string DumpName(int number) const { return DumpFileName(dumpFolder_, number); }

    // Starts the target and waits until it has installed and said where things are;
    // its main thread is then stopped and its context read, as the system does.
    // A target that could not be made ready is ended again: it would hold the
    // session's section and refuse the next one.
    void StartTarget(TARGET* target, WER_EXCEPTION_INFORMATION* information, DWORD code)
    {
        memset(target, 0, sizeof(*target));
        PrepareTarget(target, information, code);
        if (HasFatalFailure()) {
            EndTarget(target);
        }
    }
    void PrepareTarget(TARGET* target, WER_EXCEPTION_INFORMATION* information, DWORD code)
    {
        const std::string facts = GetProgramFolder() + "\\helper-target.txt";
        DeleteFileA(facts.c_str());
        ASSERT_TRUE(StartProgram("\"" + GetProgramFolder() + "\\HelperTarget.exe\" \"" + facts + "\"",
                                 &target->Process));
        unsigned long long registration = 0;
        unsigned long long claim = 0;
        unsigned long threadId = 0;
        // Read until it parses: the file appears by a rename, which Wine does while
        // the target still holds it open for a moment.
        bool told = false;
        for (int i = 0; i < 300 && !told; ++i) {
            told = sscanf(ReadWholeFile(facts).c_str(), "%llu %llu %lu", &registration, &claim, &threadId) == 3;
            if (!told) {
                ASSERT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(target->Process.hProcess, 100))
                    << "the target ended before it said where things are";
            }
        }
        ASSERT_TRUE(told) << ReadWholeFile(facts);
        DeleteFileA(facts.c_str());
        target->Registration = static_cast<ULONG_PTR>(registration);
        target->CrashClaim = static_cast<ULONG_PTR>(claim);
        target->ThreadId = threadId;
        target->Thread = OpenThread(THREAD_ALL_ACCESS, FALSE, threadId);
        ASSERT_NE(target->Thread, nullptr);
        ASSERT_NE(static_cast<DWORD>(-1), SuspendThread(target->Thread));

        memset(information, 0, sizeof(*information));
        information->dwSize = sizeof(*information);
        information->hProcess = target->Process.hProcess;
        information->hThread = target->Thread;
        information->context.ContextFlags = CONTEXT_ALL;
        ASSERT_TRUE(GetThreadContext(target->Thread, &information->context));
        information->exceptionRecord.ExceptionCode = code;
        information->exceptionRecord.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
        information->exceptionRecord.ExceptionAddress =
            reinterpret_cast<void*>(static_cast<ULONG_PTR>(GetInstructionPointer(information->context)));
        information->exceptionRecord.NumberParameters = 1;
        information->exceptionRecord.ExceptionInformation[0] = StackCookieFastFail;
        information->bIsFatal = TRUE;
    }
    void EndTarget(TARGET* target)
    {
        TerminateProcess(target->Process.hProcess, 1);
        WaitForSingleObject(target->Process.hProcess, 30000);
        CloseHandle(target->Thread);
        CloseHandle(target->Process.hThread);
        CloseHandle(target->Process.hProcess);
    }
    // Asks the helper; its answer and what it said of the event.
    HRESULT Ask(PVOID registration, const WER_EXCEPTION_INFORMATION* information, BOOL* claimed, std::wstring* event,
                DWORD* signatures)
    {
        wchar_t name[MAX_PATH] = L"";
        DWORD size = MAX_PATH;
        *claimed = 0xBAD;
        *signatures = 0;
        const HRESULT result = callback_(registration, information, claimed, name, &size, signatures);
        *event = name;
        return result;
    }

    std::string dumpFolder_;
    HMODULE helper_ = NULL;
    EventCallback callback_ = NULL;
    SignatureCallback signature_ = NULL;
};

bool WriteFileText(const std::string& path, const char* text)
{
    FILE* file = fopen(path.c_str(), "w");
    if (file == NULL) {
        return false;
    }
    fputs(text, file);
    return fclose(file) == 0;
}

}  // namespace

// The crashes that reach no handler in the application: claimed, one complete dump
// naming the stopped thread with the system's record, the application ended with
// the crash's code, and the report named by its code.
TEST_F(ErrorReportingTest, AFatalCrashThatNoHandlerSawIsDumpedAndClaimed)
{
    // The record as Windows 10 version 2004 and later hand it over, and the
    // shorter ones of earlier versions, without the fatal flag (every crash they
    // hand over is fatal; the flag's place is left FALSE to show it is not read).
    const DWORD fullSize = sizeof(WER_EXCEPTION_INFORMATION);
    const DWORD withoutFatalFlag = offsetof(WER_EXCEPTION_INFORMATION, bIsFatal);
    const DWORD withoutReportId = offsetof(WER_EXCEPTION_INFORMATION, pwszReportId);
    const struct {
        DWORD code;
        DWORD size;
    } cases[] = {
        {FastFailCode, fullSize},
        {FailFastCode, fullSize},
        {HeapCorruptionCode, fullSize},
        {FastFailCode, withoutFatalFlag},
        {FastFailCode, withoutReportId},
    };
    for (const auto& c : cases) {
        const DWORD code = c.code;
        SCOPED_TRACE(testing::Message() << std::hex << code << " information of " << std::dec << c.size << " bytes");
        RemoveFolder(dumpFolder_);
        TARGET target;
        WER_EXCEPTION_INFORMATION information;
        StartTarget(&target, &information, code);
        if (HasFatalFailure()) {
            return;
        }
        information.dwSize = c.size;
        if (c.size < fullSize) {
            information.bIsFatal = FALSE;
        }
        BOOL claimed = FALSE;
        std::wstring event;
        DWORD signatures = 0;
        EXPECT_EQ(S_OK, Ask(reinterpret_cast<PVOID>(target.Registration), &information, &claimed, &event, &signatures));
        EXPECT_TRUE(claimed);
        EXPECT_EQ(L"MaroventCrash", event);
        EXPECT_EQ(1u, signatures);
        ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(target.Process.hProcess, 30000));
        DWORD exitCode = 0;
        GetExitCodeProcess(target.Process.hProcess, &exitCode);
        EXPECT_EQ(code, exitCode);

        wchar_t name[64];
        wchar_t value[64];
        DWORD nameSize = 64;
        DWORD valueSize = 64;
        EXPECT_EQ(S_OK, signature_(reinterpret_cast<PVOID>(target.Registration), &information, 0, name, &nameSize,
                                   value, &valueSize));
        wchar_t expected[16];
        swprintf(expected, 16, L"0x%08lX", static_cast<unsigned long>(code));
        EXPECT_EQ(std::wstring(L"ExceptionCode"), name);
        EXPECT_EQ(std::wstring(expected), value);

        ASSERT_TRUE(FileExists(DumpName(1)));
        EXPECT_FALSE(FileExists(DumpName(2)));
        DUMP_VIEW dump;
        ASSERT_TRUE(OpenDump(DumpName(1), &dump));
        const MINIDUMP_EXCEPTION_STREAM* exception =
            static_cast<const MINIDUMP_EXCEPTION_STREAM*>(ReadStream(dump, ExceptionStream));
        ASSERT_NE(exception, nullptr);
        EXPECT_EQ(code, exception->ExceptionRecord.ExceptionCode);
        EXPECT_EQ(target.ThreadId, exception->ThreadId);
        EXPECT_EQ(1u, exception->ExceptionRecord.NumberParameters);
        EXPECT_EQ(StackCookieFastFail, exception->ExceptionRecord.ExceptionInformation[0]);
        const CONTEXT* context =
            reinterpret_cast<const CONTEXT*>(static_cast<const char*>(dump.Base) + exception->ThreadContext.Rva);
        EXPECT_EQ(GetInstructionPointer(information.context), GetInstructionPointer(*context));
        EXPECT_EQ(GetStackPointer(information.context), GetStackPointer(*context));
        CloseDump(&dump);
        EndTarget(&target);
    }
}

namespace {

// One question to the helper, asked on a thread of its own.
struct QUESTION {
    EventCallback Callback;
    PVOID Registration;
    const WER_EXCEPTION_INFORMATION* Information;
    BOOL Claimed;
};

DWORD WINAPI AskOnThread(void* parameter)
{
    QUESTION* question = static_cast<QUESTION*>(parameter);
    wchar_t name[MAX_PATH] = L"";
    DWORD size = MAX_PATH;
    DWORD signatures = 0;
    question->Claimed = FALSE;
    question->Callback(question->Registration, question->Information, &question->Claimed, name, &size, &signatures);
    return 0;
}

}  // namespace

// The helper takes its turn in the section as every instance does: while another
// instance holds the hand-off lock (here this test), it writes no record; once
// that one lets go, the crash is dumped and claimed.
TEST_F(ErrorReportingTest, TheHelperWaitsItsTurnInTheSection)
{
    TARGET target;
    WER_EXCEPTION_INFORMATION information;
    StartTarget(&target, &information, FastFailCode);
    if (HasFatalFailure()) {
        return;
    }
    HANDLE lock = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, MAROVENT_HANDOFF_LOCK_NAME);
    ASSERT_NE(lock, nullptr);
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(lock, 0));
    HANDLE section = OpenFileMappingA(FILE_MAP_READ, FALSE, MAROVENT_HANDOFF_MAPPING_NAME);
    ASSERT_NE(section, nullptr);
    const CRASH_HANDOFF_RECORD* record =
        static_cast<const CRASH_HANDOFF_RECORD*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, sizeof(CRASH_HANDOFF_RECORD)));
    ASSERT_NE(record, nullptr);

    QUESTION question = {callback_, reinterpret_cast<PVOID>(target.Registration), &information, FALSE};
    HANDLE asking = CreateThread(NULL, 0, AskOnThread, &question, 0, NULL);
    ASSERT_NE(asking, nullptr);
    Sleep(2000);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(asking, 0)) << "the helper did not wait";
    EXPECT_NE(target.Process.dwProcessId, record->ProcessId) << "a record written while another instance held the lock";
    EXPECT_FALSE(FileExists(DumpName(1)));
    ReleaseMutex(lock);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(asking, 120000));
    EXPECT_TRUE(question.Claimed);
    EXPECT_TRUE(FileExists(DumpName(1)));
    CloseHandle(asking);
    UnmapViewOfFile(record);
    CloseHandle(section);
    CloseHandle(lock);
    EndTarget(&target);
}

// The helper's watcher is ended when it outlives the bound (here 2 s, not the
// hand-off's minutes), and waited for: left running, it could read the next
// instance's record.
TEST_F(ErrorReportingTest, AWatcherPastTheHelpersBoundIsEnded)
{
    const std::string log = GetProgramFolder() + "\\helper-watcher.log";
    DeleteFileA(log.c_str());
    ASSERT_TRUE(SetEnvironmentVariableA("MAROVENT_TEST_WATCHER_LOG", log.c_str()));
    ASSERT_TRUE(SetEnvironmentVariableA("MAROVENT_TEST_WATCHER_HANG", "1"));
    std::wstring path;
    for (char c : GetProgramFolder() + "\\CountingWatcher.exe") {
        path += static_cast<wchar_t>(static_cast<unsigned char>(c));
    }
    std::wstring commandLine = L"\"" + path + L"\"";
    const DWORD running = GetTickCount();
    EXPECT_FALSE(marovent::RunHelperWatcher(path.c_str(), &commandLine[0], 2000));
    EXPECT_LT(GetTickCount() - running, 120000u);
    SetEnvironmentVariableA("MAROVENT_TEST_WATCHER_HANG", NULL);
    SetEnvironmentVariableA("MAROVENT_TEST_WATCHER_LOG", NULL);
    // One line: "started ID".
    const std::string started = ReadWholeFile(log);
    ASSERT_EQ(0u, started.find("started ")) << started;
    ASSERT_EQ(std::string::npos, started.find("started ", 1)) << "more than one watcher ran: " << started;
    const DWORD id = strtoul(started.c_str() + 8, NULL, 10);
    HANDLE watcher = OpenProcess(SYNCHRONIZE, FALSE, id);
    EXPECT_TRUE(watcher == NULL || WaitForSingleObject(watcher, 0) == WAIT_OBJECT_0) << "the watcher still runs";
    if (watcher != NULL) {
        CloseHandle(watcher);
    }
    DeleteFileA(log.c_str());
}

// Everything the helper must leave to the system: it claims nothing, writes no
// dump, leaves the application as it was, and the host goes on.
TEST_F(ErrorReportingTest, ClaimsNothingItShouldNot)
{
    enum SPOIL {
        NOTHING,
        WRONG_VERSION,
        ALREADY_CLAIMED,
        PROCESS_GONE,
        NO_INFORMATION,
        FOLDER_IS_A_FILE,
        VIEW_IS_ORDINARY_MEMORY,
        HELPER_ALONE,
        DUMP_CUT
    };
    struct {
        const char* what;
        DWORD code;
        BOOL fatal;
        ULONG_PTR registrationOffset;  // added to the true address
        bool garbageAddress;
        SPOIL spoil;
    } cases[] = {
        {"an access violation, which the application's filter sees", 0xC0000005, TRUE, 0, false, NOTHING},
        {"a fast fail that the system calls not fatal", FastFailCode, FALSE, 0, false, NOTHING},
        {"a garbage registration address", FastFailCode, TRUE, 0, true, NOTHING},
        {"an address inside the registration", FastFailCode, TRUE, 4, false, NOTHING},
        {"a registration of another version", FastFailCode, TRUE, 0, false, WRONG_VERSION},
        {"a crash already claimed by the application", FastFailCode, TRUE, 0, false, ALREADY_CLAIMED},
        {"an application that has gone", FastFailCode, TRUE, 0, false, PROCESS_GONE},
        {"no exception information", FastFailCode, TRUE, 0, false, NO_INFORMATION},
        // The watcher ends with 0 whether or not it wrote a dump: only a dump seen
        // in the folder is claimed for.
        {"a dump that cannot be written (the folder's name taken by a file)", FastFailCode, TRUE, 0, false,
         FOLDER_IS_A_FILE},
        {"a registration whose view is ordinary memory", FastFailCode, TRUE, 0, false, VIEW_IS_ORDINARY_MEMORY},
        // What runs is the watcher installed with the helper, never one next to
        // the process that loaded it (here this test, next to a real watcher).
        {"the helper copied alone into another folder", FastFailCode, TRUE, 0, false, HELPER_ALONE},
        // A watcher ended part-way (the bound, the application's job) leaves a
        // dump without its memory: no dump to claim for.
        {"a dump that lacks its memory", FastFailCode, TRUE, 0, false, DUMP_CUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveFolder(dumpFolder_);
        TARGET target;
        WER_EXCEPTION_INFORMATION information;
        StartTarget(&target, &information, c.code);
        if (HasFatalFailure()) {
            return;
        }
        information.bIsFatal = c.fatal;
        ULONG_PTR registration = c.garbageAddress ? 0x10 : target.Registration + c.registrationOffset;
        SIZE_T written = 0;
        if (c.spoil == WRONG_VERSION) {
            const DWORD version = MAROVENT_WER_REGISTRATION_VERSION + 1;
            ASSERT_TRUE(WriteProcessMemory(
                target.Process.hProcess,
                reinterpret_cast<void*>(target.Registration + offsetof(MAROVENT_WER_REGISTRATION, Version)), &version,
                sizeof(version), &written));
        } else if (c.spoil == ALREADY_CLAIMED) {
            const LONG claim = 1;
            ASSERT_TRUE(WriteProcessMemory(target.Process.hProcess, reinterpret_cast<void*>(target.CrashClaim), &claim,
                                           sizeof(claim), &written));
        } else if (c.spoil == PROCESS_GONE) {
            TerminateProcess(target.Process.hProcess, 1);
            WaitForSingleObject(target.Process.hProcess, 30000);
        } else if (c.spoil == FOLDER_IS_A_FILE) {
            ASSERT_TRUE(WriteFileText(dumpFolder_, "not a folder"));
        } else if (c.spoil == VIEW_IS_ORDINARY_MEMORY) {
            const MAROVENT_WER_ADDRESS ordinary = target.Registration;
            ASSERT_TRUE(WriteProcessMemory(
                target.Process.hProcess,
                reinterpret_cast<void*>(target.Registration + offsetof(MAROVENT_WER_REGISTRATION, HandoffView)),
                &ordinary, sizeof(ordinary), &written));
        }
        const std::string aloneFolder = GetProgramFolder() + "\\helper-alone";
        HMODULE alone = NULL;
        EventCallback asked = callback_;
        if (c.spoil == HELPER_ALONE || c.spoil == DUMP_CUT) {
            CreateDirectoryA(aloneFolder.c_str(), NULL);
            ASSERT_TRUE(CopyFileA((GetProgramFolder() + "\\" TEST_HELPER_NAME).c_str(),
                                  (aloneFolder + "\\" TEST_HELPER_NAME).c_str(), FALSE));
            if (c.spoil == DUMP_CUT) {
                // The helper's watcher, next to it, is the one that cuts.
                ASSERT_TRUE(CopyFileA((GetProgramFolder() + "\\CuttingWatcher.exe").c_str(),
                                      (aloneFolder + "\\" TEST_WATCHER_NAME).c_str(), FALSE));
                SetEnvironmentVariableA("MAROVENT_TEST_REAL_WATCHER",
                                        (GetProgramFolder() + "\\" TEST_WATCHER_NAME).c_str());
                SetEnvironmentVariableA("MAROVENT_TEST_DUMP_FOLDER", dumpFolder_.c_str());
            }
            alone = LoadLibraryA((aloneFolder + "\\" TEST_HELPER_NAME).c_str());
            ASSERT_NE(alone, nullptr);
            ASSERT_NE(alone, helper_);
            callback_ = reinterpret_cast<EventCallback>(
                reinterpret_cast<void*>(GetProcAddress(alone, "OutOfProcessExceptionEventCallback")));
            ASSERT_NE(callback_, nullptr);
        }
        BOOL claimed = FALSE;
        std::wstring event;
        DWORD signatures = 0;
        EXPECT_EQ(S_OK, Ask(reinterpret_cast<PVOID>(registration), c.spoil == NO_INFORMATION ? NULL : &information,
                            &claimed, &event, &signatures));
        callback_ = asked;
        if (alone != NULL) {
            FreeLibrary(alone);
            DeleteFileA((aloneFolder + "\\" TEST_HELPER_NAME).c_str());
            DeleteFileA((aloneFolder + "\\" TEST_WATCHER_NAME).c_str());
            RemoveDirectoryA(aloneFolder.c_str());
        }
        if (c.spoil == DUMP_CUT) {
            SetEnvironmentVariableA("MAROVENT_TEST_REAL_WATCHER", NULL);
            SetEnvironmentVariableA("MAROVENT_TEST_DUMP_FOLDER", NULL);
            // The real watcher wrote the dump, and it was cut: it is there, short.
            EXPECT_TRUE(FileExists(DumpName(1))) << "the watcher wrote no dump to cut";
            RemoveFolder(dumpFolder_);
        }
        if (c.spoil == FOLDER_IS_A_FILE) {
            DeleteFileA(dumpFolder_.c_str());
        }
        EXPECT_FALSE(claimed);
        EXPECT_EQ(L"", event);
        EXPECT_FALSE(FileExists(DumpName(1)));
        EXPECT_FALSE(FileExists(dumpFolder_)) << "the dump folder was made, or its file left";
        if (c.spoil != PROCESS_GONE) {
            EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(target.Process.hProcess, 0))
                << "the helper ended an application it did not claim";
            LONG claim = -1;
            SIZE_T read = 0;
            EXPECT_TRUE(ReadProcessMemory(target.Process.hProcess, reinterpret_cast<const void*>(target.CrashClaim),
                                          &claim, sizeof(claim), &read));
            EXPECT_EQ(c.spoil == ALREADY_CLAIMED ? 1 : 0, claim) << "the application's claim was changed";
        }
        EndTarget(&target);
    }
}

// Install lists the helper next to the watcher for this user, as the system's
// error reporting requires of a helper that a process registers.
TEST_F(ErrorReportingTest, InstallListsTheHelperForThisUser)
{
    TARGET target;
    WER_EXCEPTION_INFORMATION information;
    StartTarget(&target, &information, FastFailCode);
    if (HasFatalFailure()) {
        return;
    }
    std::string helper = GetProgramFolder() + "\\" TEST_HELPER_NAME;
    std::wstring helperWide(helper.begin(), helper.end());
    DWORD data = 0xFFFFFFFF;
    DWORD size = sizeof(data);
    DWORD type = REG_NONE;
    HKEY key = NULL;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_CURRENT_USER,
                            L"Software\\Microsoft\\Windows\\Windows Error Reporting\\RuntimeExceptionHelperModules", 0,
                            KEY_QUERY_VALUE, &key));
    EXPECT_EQ(ERROR_SUCCESS,
              RegQueryValueExW(key, helperWide.c_str(), NULL, &type, reinterpret_cast<BYTE*>(&data), &size));
    RegCloseKey(key);
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    EXPECT_EQ(0u, data);
    EndTarget(&target);
}
