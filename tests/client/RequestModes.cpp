// The driver's kinds that ask for dumps and hang windows, and meet crashes with
// them.

#include "../DriverModes.h"

#include <MaroventCrashHandoff.h>
#include "../../client/HandoffInternal.h"
#include "../../calls/DumpFolderCalls.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A window whose thread blocks `hangs` times, answering for a while in between.
// Exits 0, or 7 when the watchdog thread still runs after the window is gone.
int RunHungWindow(FILE* ids, int hangs)
{
    HWND window = CreateSampleWindow(BlockingWindowProc, L"MaroventHungWindow", L"Hung window");
    if (window == NULL) {
        return 5;
    }
    if (ids != NULL) {
        fprintf(ids, "%lu\n", GetCurrentThreadId());
        fflush(ids);
    }
    const int threadsUnwatched = CountOwnThreads();
    if (!MaroventWatchWindow(window, 2000)) {
        return 6;
    }
    PumpMessages(1000);
    for (int i = 0; i < hangs; ++i) {
        PostMessageW(window, BlockMessage, 0, 0);
        PumpMessages(100);   // blocks 8 s inside
        PumpMessages(5000);  // then answers again for a while
    }
    DestroyWindow(window);
    // The watch ends with its window: its thread must go.
    const DWORD destroyed = GetTickCount();
    while (CountOwnThreads() > threadsUnwatched && GetTickCount() - destroyed < WatchEndMs) {
        PumpMessages(100);
    }
    if (CountOwnThreads() > threadsUnwatched) {
        fprintf(stderr, "the watchdog outlived its window\n");
        return 7;
    }
    return 0;
}

int Hang(const DRIVER_RUN& run)
{
    FILE* ids = run.IdsPath != NULL ? fopen(run.IdsPath, "w") : NULL;
    const int result = RunHungWindow(ids, strcmp(run.Kind, "hang-twice") == 0 ? 2 : 1);
    if (ids != NULL) {
        fclose(ids);
    }
    return result;
}

int CrashDuringRequest(const DRIVER_RUN&)
{
    CloseHandle(CreateThread(NULL, 0, FaultAfter, reinterpret_cast<void*>(300), 0, NULL));
    dumpOnRequest();
    Sleep(INFINITE);
    return 0;
}

int RequestAfterCrash(const DRIVER_RUN& run)
{
    CloseHandle(CreateThread(NULL, 0, FaultAfter, reinterpret_cast<void*>(0), 0, NULL));
    Sleep(500);
    const DWORD started = GetTickCount();
    const BOOL written = dumpOnRequest();
    FILE* ids = run.IdsPath != NULL ? fopen(run.IdsPath, "w") : NULL;
    if (ids != NULL) {
        fprintf(ids, "%d %lu\n", written, GetTickCount() - started);
        fclose(ids);
    }
    Sleep(INFINITE);
    return 0;
}

int HangDumpOf(const DRIVER_RUN& run)
{
    const DWORD started = GetTickCount();
    const DWORD threadId = run.HangThreadId != 0 ? run.HangThreadId : GetCurrentThreadId();
    const BOOL written = MaroventWriteHangDump(threadId);
    const DWORD tookMs = GetTickCount() - started;
    fprintf(stderr, "hang dump of thread %lu: %d after %lu ms\n", threadId, written, tookMs);
    return written ? 1 : tookMs < 1000 ? 0 : 5;
}

int RequestThenWait(const DRIVER_RUN& run)
{
    // A dump on request, then (with --ids) its result as a line, and waits to
    // be looked at.
    MaroventCrashHandoffReady(30000);
    SayAndWait(run.IdsPath, dumpOnRequest() ? "written" : "not written");
    return 0;
}

}  // namespace

const DRIVER_MODE RequestModes[] = {
    {"hang", Hang},
    {"hang-twice", Hang},
    {"crash-during-request", CrashDuringRequest},
    {"request-after-crash", RequestAfterCrash},
    {"hang-dump-of", HangDumpOf},
    {"request-then-wait", RequestThenWait},
    {NULL, NULL},
};
