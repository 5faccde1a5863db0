// The driver's kinds that uninstall while everything else goes on.

#include "../DriverModes.h"

#include <MaroventCrashHandoff.h>
#include "../../client/HandoffInternal.h"
#include "../../calls/DumpFolderCalls.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace {

// The exit code of `thread` once it has ended, waiting at most `ms`; 0xDEADDEAD
// when it did not end.
DWORD JoinThread(HANDLE thread, DWORD ms)
{
    DWORD result = 0xDEADDEAD;
    if (WaitForSingleObject(thread, ms) != WAIT_OBJECT_0 || !GetExitCodeThread(thread, &result)) {
        result = 0xDEADDEAD;
    }
    CloseHandle(thread);
    return result;
}

// Waits until this process runs no more than `threads` threads, at most `ms`.
bool WaitForThreadCount(int threads, DWORD ms)
{
    const DWORD started = GetTickCount();
    while (CountOwnThreads() > threads && GetTickCount() - started < ms) {
        PumpMessages(50);
    }
    return CountOwnThreads() <= threads;
}

// Another component's terminate handler, which ends the process with the same
// code as its filter.
void OtherTerminate()
{
    ExitProcess(OtherFilterExitCode);
}

bool HandoffSectionExists()
{
    HANDLE section = OpenFileMappingA(FILE_MAP_READ, FALSE, MAROVENT_HANDOFF_MAPPING_NAME);
    if (section != NULL) {
        CloseHandle(section);
    }
    return section != NULL;
}

// Starts watches of the window, a few milliseconds apart, until one is refused.
DWORD WINAPI WatchRepeatedly(void*)
{
    DWORD started = 0;
    while (started < 40 && MaroventWatchWindow(watchedWindow, 60000)) {
        ++started;
        Sleep(5);
    }
    return started;
}

// Uninstalls after the given pause; its result.
DWORD WINAPI UninstallAfter(void* delayMs)
{
    Sleep(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(delayMs)));
    return static_cast<DWORD>(MaroventUninstallCrashHandoff());
}

// Writes dumps on request until one is refused; how many were written.
DWORD WINAPI RequestUntilRefused(void*)
{
    DWORD written = 0;
    while (written < 100 && dumpOnRequest()) {
        ++written;
    }
    return written;
}

LONG WINAPI OtherFilter(EXCEPTION_POINTERS*)
{
    ExitProcess(OtherFilterExitCode);
}

int Uninstall(const DRIVER_RUN& run)
{
    // Uninstall gives everything back: a second one says FALSE, the section is
    // gone, and a crash is the process's own again (or, installed anew, dumped).
    MaroventCrashHandoffReady(30000);
    if (!MaroventUninstallCrashHandoff()) {
        return 10;
    }
    if (MaroventUninstallCrashHandoff()) {
        return 11;
    }
    if (HandoffSectionExists()) {
        return 12;
    }
    if (strcmp(run.Kind, "uninstall-wait") == 0) {
        SayAndWait(run.IdsPath, "uninstalled");
    }
    if (strcmp(run.Kind, "uninstall-reinstall") == 0) {
        if (!MaroventInstallCrashHandoff(run.Watcher)) {
            return 13;
        }
        writeNowhere();
    }
    abort();
    return 0;
}

int UninstallDuringRequestFault(const DRIVER_RUN&)
{
    // A worker's dump on request is being written when uninstall begins (and
    // waits for it), and another worker faults meanwhile: the fault is either
    // handed off or, uninstall having won, the application's own filter's.
    if (!MaroventCrashHandoffReady(30000)) {
        return 20;
    }
    CloseHandle(CreateThread(NULL, 0, RequestDumpNow, NULL, 0, NULL));
    CloseHandle(CreateThread(NULL, 0, FaultAfter, reinterpret_cast<void*>(600), 0, NULL));
    Sleep(300);
    MaroventUninstallCrashHandoff();
    Sleep(INFINITE);
    return 0;
}

int UninstallDuringRequests(const DRIVER_RUN&)
{
    // Requests one after the other while uninstall runs: each written whole
    // or refused, uninstall TRUE, none written after it.
    HANDLE requester = CreateThread(NULL, 0, RequestUntilRefused, NULL, 0, NULL);
    Sleep(500);
    if (!MaroventUninstallCrashHandoff()) {
        return 21;
    }
    const DWORD written = JoinThread(requester, 120000);
    fprintf(stderr, "%lu dumps on request before uninstall\n", static_cast<unsigned long>(written));
    if (written == 0xDEADDEAD) {
        return 22;
    }
    return MaroventWriteDump() ? 23 : 0;
}

int UninstallDuringHangDump(const DRIVER_RUN&)
{
    // Uninstall 2.6 s into an 8 s hang of a window watched with a 2 s
    // threshold: while its hang dump is written, or just after.
    HWND window = CreateSampleWindow(BlockingWindowProc, L"MaroventHungWindow", L"Hung window");
    if (window == NULL) {
        return 5;
    }
    const int threadsUnwatched = CountOwnThreads();
    if (!MaroventWatchWindow(window, 2000)) {
        return 6;
    }
    PumpMessages(1000);
    HANDLE uninstaller = CreateThread(NULL, 0, UninstallAfter, reinterpret_cast<void*>(2600), 0, NULL);
    PostMessageW(window, BlockMessage, 0, 0);
    PumpMessages(100);  // blocks 8 s inside
    if (JoinThread(uninstaller, 120000) != TRUE) {
        return 24;
    }
    if (!WaitForThreadCount(threadsUnwatched, WatchEndMs)) {
        fprintf(stderr, "a watch outlived uninstall\n");
        return 7;
    }
    DestroyWindow(window);
    return 0;
}

int UninstallDuringWatchStarts(const DRIVER_RUN&)
{
    // Watches start while uninstall runs: none may outlive it.
    watchedWindow = CreateSampleWindow(DefWindowProcW, L"MaroventWatchedWindow", L"Watched window");
    if (watchedWindow == NULL) {
        return 5;
    }
    const int threadsUnwatched = CountOwnThreads();
    HANDLE starter = CreateThread(NULL, 0, WatchRepeatedly, NULL, 0, NULL);
    Sleep(50);
    const BOOL uninstalled = MaroventUninstallCrashHandoff();
    const DWORD started = JoinThread(starter, 60000);
    fprintf(stderr, "%lu watches started\n", static_cast<unsigned long>(started));
    if (!uninstalled || started == 0xDEADDEAD) {
        return 25;
    }
    if (!WaitForThreadCount(threadsUnwatched, WatchEndMs)) {
        fprintf(stderr, "a watch outlived uninstall\n");
        return 7;
    }
    return 0;
}

int OtherFilterThenUninstall(const DRIVER_RUN&)
{
    // Another component sets its filter after install; uninstall leaves it.
    SetUnhandledExceptionFilter(OtherFilter);
    if (!MaroventUninstallCrashHandoff()) {
        return 26;
    }
    writeNowhere();
    return 0;
}

int UninstallAtOnce(const DRIVER_RUN& run)
{
    // Uninstall right after install, while the library's thread makes the
    // ready watcher, five times; then waits (with --ids, a line) to be looked
    // at: no watcher may be left.
    for (int round = 0; round < 5; ++round) {
        if ((round > 0 && !MaroventInstallCrashHandoff(run.Watcher)) || !MaroventUninstallCrashHandoff()) {
            return 28;
        }
    }
    SayAndWait(run.IdsPath, "uninstalled");
    return 0;
}

int OtherTerminateThenUninstall(const DRIVER_RUN&)
{
    // Another component sets its terminate handler after install; uninstall
    // leaves it, and an uncaught exception reaches it.
    std::set_terminate(OtherTerminate);
    if (!MaroventUninstallCrashHandoff()) {
        return 26;
    }
    std::terminate();
    return 0;
}

int InstallTwiceThenUninstall(const DRIVER_RUN& run)
{
    // The application's own filter (--app-filter), from before the first
    // install, is what uninstall gives back, however often install was called.
    if (!MaroventInstallCrashHandoff(run.Watcher) || !MaroventUninstallCrashHandoff()) {
        return 27;
    }
    writeNowhere();
    return 0;
}

}  // namespace

const DRIVER_MODE UninstallModes[] = {
    {"uninstall", Uninstall},
    {"uninstall-reinstall", Uninstall},
    {"uninstall-wait", Uninstall},
    {"uninstall-during-request-fault", UninstallDuringRequestFault},
    {"uninstall-during-requests", UninstallDuringRequests},
    {"uninstall-during-hang-dump", UninstallDuringHangDump},
    {"uninstall-during-watch-starts", UninstallDuringWatchStarts},
    {"other-filter-then-uninstall", OtherFilterThenUninstall},
    {"uninstall-at-once", UninstallAtOnce},
    {"other-terminate-then-uninstall", OtherTerminateThenUninstall},
    {"install-twice-then-uninstall", InstallTwiceThenUninstall},
    {NULL, NULL},
};
