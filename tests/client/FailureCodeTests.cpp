// Every call that says FALSE (or 0) says why: GetLastError names the cause.

#include "../ClientTestSupport.h"

// One row per cause, each call made in this process, where nothing was installed:
// a key too long or missing, a DLL given as the watcher, a dump asked for before
// install, a thread that cannot be stopped, no window, no server named; and the
// line the application's logger gets for each.
namespace {

void CALLBACK KeepLogLine(LPCSTR line, PVOID context)
{
    static_cast<std::vector<std::string>*>(context)->push_back(line);
}

// A logger that calls the library, which fails there too.
void CALLBACK KeepLogLineAndDelete(LPCSTR line, PVOID context)
{
    KeepLogLine(line, context);
    MaroventDeleteCrashDump(999999);
}

// A failing call on a thread of the logger's own, which the logger waits for, as
// a logger that writes through a worker does: that call must not wait for the
// logger.
const DWORD LoggerThreadWaitMs = 30000;

DWORD WINAPI FailACall(void*)
{
    MaroventDeleteCrashDump(999997);
    return 0;
}

void CALLBACK KeepLogLineThroughThread(LPCSTR line, PVOID context)
{
    std::vector<std::string>* lines = static_cast<std::vector<std::string>*>(context);
    lines->push_back(line);
    if (lines->size() == 1) {
        HANDLE thread = CreateThread(NULL, 0, FailACall, NULL, 0, NULL);
        if (thread == NULL || WaitForSingleObject(thread, LoggerThreadWaitMs) != WAIT_OBJECT_0) {
            lines->push_back("the logger's thread waited for the logger");
        }
        if (thread != NULL) {
            CloseHandle(thread);
        }
    }
}

// A logger that sets the logger from inside: it would wait for its own call.
void CALLBACK SetLoggerFromInside(LPCSTR line, PVOID context)
{
    std::vector<std::string>* lines = static_cast<std::vector<std::string>*>(context);
    lines->push_back(line);
    const BOOL set = MaroventSetLogger(NULL, NULL);
    lines->push_back(set ? "set" : GetLastError() == ERROR_BUSY ? "busy" : "failed otherwise");
}

DWORD WINAPI FailADelete(void*)
{
    return MaroventDeleteCrashDump(999996);
}

// A logger that writes a file, which changes the last error.
void CALLBACK KeepLogLineAndTouchFile(LPCSTR line, PVOID context)
{
    KeepLogLine(line, context);
    CloseHandle(CreateFileA("NUL", GENERIC_WRITE, 0, NULL, OPEN_ALWAYS, 0, NULL));
    SetLastError(ERROR_ALREADY_EXISTS);
}

}  // namespace

TEST_F(ClientTest, EveryFalseSaysWhy)
{
    const std::wstring folder = Widen(GetProgramFolder());
    CreateDirectoryA(dumpFolder_.c_str(), NULL);
    const std::string longKey(65, 'k');
    const std::string longValue(1025, 'v');
    // The application's logger gets one line for each failed call, saying the
    // same; none from the annotation and breadcrumb calls (their writers never
    // wait on it) nor from the ready poll.
    std::vector<std::string> lines;
    ASSERT_TRUE(MaroventSetLogger(KeepLogLine, &lines));
    const struct {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;
        const char* logged;  // how the logger's line starts; "" for no line
    } rows[] = {
        {"an annotation without a key", [] { return MaroventSetCrashAnnotation(NULL, "v"); }, ERROR_INVALID_PARAMETER,
         ""},
        {"an annotation with an empty key", [] { return MaroventSetCrashAnnotation("", "v"); },
         ERROR_INVALID_PARAMETER, ""},
        {"an annotation key too long", [&] { return MaroventSetCrashAnnotation(longKey.c_str(), "v"); },
         ERROR_BUFFER_OVERFLOW, ""},
        {"an annotation value too long", [&] { return MaroventSetCrashAnnotation("k", longValue.c_str()); },
         ERROR_BUFFER_OVERFLOW, ""},
        {"a breadcrumb without a message", [] { return MaroventAddCrashBreadcrumb("c", NULL); },
         ERROR_INVALID_PARAMETER, ""},
        {"a DLL given as the watcher",
         [&] { return MaroventInstallCrashHandoffW((folder + L"\\MaroventWerHelper.dll").c_str()); },
         ERROR_BAD_EXE_FORMAT, "MaroventInstallCrashHandoff: failed: error 193"},
        {"a watcher that is not there",
         [&] { return MaroventInstallCrashHandoffW((folder + L"\\NoSuchWatcher.exe").c_str()); },
         ERROR_FILE_NOT_FOUND, "MaroventInstallCrashHandoff: failed: error 2"},
        {"a dump on request before install", [] { return MaroventWriteDump(); }, ERROR_NOT_READY,
         "MaroventWriteDump: failed: error 21"},
        {"a hang dump of the calling thread", [] { return MaroventWriteHangDump(GetCurrentThreadId()); },
         ERROR_INVALID_PARAMETER, "MaroventWriteHangDump: failed: error 87"},
        {"a watch of no window", [] { return MaroventWatchWindow(NULL, 0); }, ERROR_INVALID_WINDOW_HANDLE,
         "MaroventWatchWindow: failed: error 1400"},
        {"uninstall before install", [] { return MaroventUninstallCrashHandoff(); }, ERROR_NOT_READY,
         "MaroventUninstallCrashHandoff: failed: error 21"},
        {"ready before install", [] { return MaroventCrashHandoffReady(0); }, ERROR_NOT_READY, ""},
        {"a server of another scheme", [] { return MaroventSetUploadServer(L"ftp://127.0.0.1/submit", 0); },
         ERROR_INVALID_PARAMETER, "MaroventSetUploadServer: failed: error 87"},
        {"unknown upload flags", [] { return MaroventSetUploadServer(L"http://127.0.0.1/submit", 0x80); },
         ERROR_INVALID_PARAMETER, "MaroventSetUploadServer: failed: error 87"},
        {"uploads with no server named", [] { return static_cast<BOOL>(MaroventUploadCrashDumps()); },
         ERROR_NOT_READY, "upload: no server named"},
        {"a take without a destination", [] { return MaroventTakeCrashDump(1, NULL); }, ERROR_INVALID_PARAMETER,
         "MaroventTakeCrashDump: failed: error 87"},
        {"a reduce without a destination", [] { return MaroventReduceCrashDump(1, NULL); },
         ERROR_INVALID_PARAMETER, "MaroventReduceCrashDump: failed: error 87"},
        {"a delete of no dump", [] { return MaroventDeleteCrashDump(999999); }, ERROR_FILE_NOT_FOUND,
         "MaroventDeleteCrashDump: failed: error 2"},
        {"an attachment without a path", [] { return MaroventAddCrashAttachment(NULL, 0); }, ERROR_INVALID_PARAMETER,
         ""},
        {"an attachment bound over the largest",
         [] { return MaroventAddCrashAttachment(L"app.log", MAROVENT_LARGEST_ATTACHMENT_BYTES + 1); },
         ERROR_INVALID_PARAMETER, ""},
        {"an attachment path too long", [&] { return MaroventAddCrashAttachment(std::wstring(1100, L'a').c_str(), 0); },
         ERROR_FILENAME_EXCED_RANGE, ""},
        {"an attachment never added", [] { return MaroventRemoveCrashAttachment(L"never-added.log"); },
         ERROR_NOT_FOUND, ""},
        {"a comment on no dump", [] { return MaroventSetCrashComment(999999, "words"); }, ERROR_FILE_NOT_FOUND,
         "MaroventSetCrashComment: failed: error 2"},
        {"a comment too long", [&] { return MaroventSetCrashComment(1, std::string(4097, 'w').c_str()); },
         ERROR_BUFFER_OVERFLOW, "MaroventSetCrashComment: failed: error 111"},
        {"a comment that is no UTF-8", [] { return MaroventSetCrashComment(1, "caf\xe9"); },
         ERROR_NO_UNICODE_TRANSLATION, "MaroventSetCrashComment: failed: error 1113"},
        {"a consent of another value", [] { return MaroventSetUploadConsent(3); }, ERROR_INVALID_PARAMETER,
         "MaroventSetUploadConsent: failed: error 87"},
        {"an upload field with no fields", [] { return MaroventSetUploadField(NULL, "k", "v"); },
         ERROR_INVALID_PARAMETER, "MaroventSetUploadField: failed: error 87"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        lines.clear();
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(FALSE, row.call());
        EXPECT_EQ(row.error, GetLastError());
        if (row.logged[0] == '\0') {
            EXPECT_TRUE(lines.empty()) << lines[0];
        } else {
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ(0u, lines[0].find(row.logged)) << lines[0];
            // Past the code, the system's words for it where it has them, with
            // no insert left unfilled; install's names the watcher it looked for.
            EXPECT_TRUE(lines[0].size() == strlen(row.logged) || lines[0][strlen(row.logged)] == ' ') << lines[0];
            EXPECT_EQ(std::string::npos, lines[0].find('%')) << lines[0];
            if (strstr(row.logged, "MaroventInstallCrashHandoff") != NULL) {
                EXPECT_NE(std::string::npos, lines[0].find(strstr(row.what, "DLL") != NULL ? "MaroventWerHelper.dll"
                                                                                          : "NoSuchWatcher.exe"))
                    << lines[0];
            }
        }
    }
    // The failure inside the logger's own call gets no line (it would wait for
    // that call): the outer call returns, with one line.
    lines.clear();
    ASSERT_TRUE(MaroventSetLogger(KeepLogLineAndDelete, &lines));
    EXPECT_FALSE(MaroventDeleteCrashDump(999998));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_EQ(1u, lines.size());
    // The logger's own thread fails a call while the logger waits for it: that
    // call returns at once, and its line comes once the logger has returned.
    lines.clear();
    ASSERT_TRUE(MaroventSetLogger(KeepLogLineThroughThread, &lines));
    EXPECT_FALSE(MaroventDeleteCrashDump(999998));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    ASSERT_EQ(2u, lines.size()) << lines.back();
    EXPECT_EQ(0u, lines[1].find("MaroventDeleteCrashDump: failed: error 2")) << lines[1];
    // What the logger does to the last error stays the logger's.
    lines.clear();
    ASSERT_TRUE(MaroventSetLogger(KeepLogLineAndTouchFile, &lines));
    EXPECT_FALSE(MaroventDeleteCrashDump(999998));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_EQ(0, static_cast<int>(MaroventUploadCrashDumps()));
    EXPECT_EQ(ERROR_NOT_READY, GetLastError());
    EXPECT_EQ(2u, lines.size());
    // The logger that sets the logger from inside is told ERROR_BUSY at once
    // (on a thread of its own, so that a wait for itself shows as one).
    lines.clear();
    ASSERT_TRUE(MaroventSetLogger(SetLoggerFromInside, &lines));
    HANDLE thread = CreateThread(NULL, 0, FailADelete, NULL, 0, NULL);
    ASSERT_NE(static_cast<HANDLE>(NULL), thread);
    // (A logger stuck in itself could never be cleared: the test ends here.)
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, LoggerThreadWaitMs)) << "the logger waited for itself";
    CloseHandle(thread);
    EXPECT_EQ((std::vector<std::string>{lines.empty() ? "" : lines[0], "busy"}), lines);
    EXPECT_TRUE(MaroventSetLogger(NULL, NULL));
}
