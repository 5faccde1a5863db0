// Every call that says FALSE (or 0) says why: GetLastError names the cause.

#include "../ClientTestSupport.h"

// One row per cause, each call made in this process, where nothing was installed:
// a key too long or missing, a DLL given as the watcher, a dump asked for before
// install, a thread that cannot be stopped, no window, no server named.
TEST_F(ClientTest, EveryFalseSaysWhy)
{
    const std::wstring folder = Widen(GetProgramFolder());
    CreateDirectoryA(dumpFolder_.c_str(), NULL);
    const std::string longKey(65, 'k');
    const std::string longValue(1025, 'v');
    const struct {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;
    } rows[] = {
        {"an annotation without a key", [] { return MaroventSetCrashAnnotation(NULL, "v"); }, ERROR_INVALID_PARAMETER},
        {"an annotation with an empty key", [] { return MaroventSetCrashAnnotation("", "v"); },
         ERROR_INVALID_PARAMETER},
        {"an annotation key too long", [&] { return MaroventSetCrashAnnotation(longKey.c_str(), "v"); },
         ERROR_BUFFER_OVERFLOW},
        {"an annotation value too long", [&] { return MaroventSetCrashAnnotation("k", longValue.c_str()); },
         ERROR_BUFFER_OVERFLOW},
        {"a breadcrumb without a message", [] { return MaroventAddCrashBreadcrumb("c", NULL); },
         ERROR_INVALID_PARAMETER},
        {"a DLL given as the watcher",
         [&] { return MaroventInstallCrashHandoffW((folder + L"\\MaroventWerHelper.dll").c_str()); },
         ERROR_BAD_EXE_FORMAT},
        {"a watcher that is not there",
         [&] { return MaroventInstallCrashHandoffW((folder + L"\\NoSuchWatcher.exe").c_str()); },
         ERROR_FILE_NOT_FOUND},
        {"a dump on request before install", [] { return MaroventWriteDump(); }, ERROR_NOT_READY},
        {"a hang dump of the calling thread", [] { return MaroventWriteHangDump(GetCurrentThreadId()); },
         ERROR_INVALID_PARAMETER},
        {"a watch of no window", [] { return MaroventWatchWindow(NULL, 0); }, ERROR_INVALID_WINDOW_HANDLE},
        {"uninstall before install", [] { return MaroventUninstallCrashHandoff(); }, ERROR_NOT_READY},
        {"ready before install", [] { return MaroventCrashHandoffReady(0); }, ERROR_NOT_READY},
        {"a server of another scheme", [] { return MaroventSetUploadServer(L"ftp://127.0.0.1/submit", 0); },
         ERROR_INVALID_PARAMETER},
        {"unknown upload flags", [] { return MaroventSetUploadServer(L"http://127.0.0.1/submit", 0x80); },
         ERROR_INVALID_PARAMETER},
        {"uploads with no server named", [] { return static_cast<BOOL>(MaroventUploadCrashDumps()); },
         ERROR_NOT_READY},
        {"a take without a destination", [] { return MaroventTakeCrashDump(1, NULL); }, ERROR_INVALID_PARAMETER},
        {"a reduce without a destination", [] { return MaroventReduceCrashDump(1, NULL); },
         ERROR_INVALID_PARAMETER},
        {"a delete of no dump", [] { return MaroventDeleteCrashDump(999999); }, ERROR_FILE_NOT_FOUND},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(FALSE, row.call());
        EXPECT_EQ(row.error, GetLastError());
    }
}
