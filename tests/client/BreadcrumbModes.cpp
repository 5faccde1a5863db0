// The driver's kinds that add breadcrumbs and take dumps of them: bounds, the
// newest kept through the round, writers held half-way, writers at once.

#include "../DriverModes.h"

#include <MaroventCrashHandoff.h>
#include "../../client/Breadcrumbs.h"
#include "../../calls/DumpFolderCalls.h"
#include "../../handoff/BreadcrumbRing.h"
#include "../../upload/UploadCalls.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A writer held between its ticket and its claim of the entry: the hook stops
// that one thread there until the test lets it go.
volatile DWORD heldWriterId = 0;
volatile int heldWriterStep = 0;
HANDLE heldWriterStopped = NULL;
HANDLE heldWriterReleased = NULL;

void HoldOneWriter(int step)
{
    if (GetCurrentThreadId() == heldWriterId && step == heldWriterStep) {
        SetEvent(heldWriterStopped);
        WaitForSingleObject(heldWriterReleased, INFINITE);
    }
}

DWORD WINAPI AddHeldBreadcrumb(void*)
{
    return MaroventAddCrashBreadcrumb("held", "added before the others, claimed after them") ? 0 : 1;
}

// Starts a writer that the hook holds at `step`, and waits until it is there.
HANDLE StartHeldWriter(int step)
{
    heldWriterStep = step;
    heldWriterStopped = CreateEventW(NULL, TRUE, FALSE, NULL);
    heldWriterReleased = CreateEventW(NULL, TRUE, FALSE, NULL);
    marovent::SetBreadcrumbWriterHook(HoldOneWriter);
    DWORD id = 0;
    HANDLE held = CreateThread(NULL, 0, AddHeldBreadcrumb, NULL, CREATE_SUSPENDED, &id);
    heldWriterId = id;
    ResumeThread(held);
    WaitForSingleObject(heldWriterStopped, INFINITE);
    return held;
}

// Lets the held writer go on; whether it said it added its breadcrumb.
bool ReleaseHeldWriter(HANDLE held)
{
    SetEvent(heldWriterReleased);
    WaitForSingleObject(held, INFINITE);
    DWORD code = 1;
    GetExitCodeThread(held, &code);
    CloseHandle(held);
    return code == 0;
}

// Adds breadcrumbs until told to stop: category "t<number>", message its letter
// repeated 200 times and a count that climbs, so that a torn entry would show two
// letters and a mixed-up order a count that goes back.
volatile LONG stopAddingBreadcrumbs = 0;
DWORD WINAPI AddBreadcrumbsRepeatedly(void* adderNumber)
{
    const ULONG_PTR number = reinterpret_cast<ULONG_PTR>(adderNumber);
    const std::string category = "t" + std::to_string(number);
    const std::string letters(200, static_cast<char>('a' + number));
    for (unsigned count = 0; stopAddingBreadcrumbs == 0; ++count) {
        MaroventAddCrashBreadcrumb(category.c_str(), (letters + " " + std::to_string(count)).c_str());
    }
    return 0;
}

int AddBreadcrumbs(const DRIVER_RUN&)
{
    // Dump 1: one without a category, one past both bounds (its message cut
    // where a two-byte letter straddles the bound), two to be escaped. Dump 2:
    // 150 more, of which the newest 100 are kept, the last 50 two seconds later.
    const std::string message = std::string(MAROVENT_LONGEST_BREADCRUMB_MESSAGE - 1, 'a') + "\xc3\xa9" +
                                std::string(40, 'b');
    const std::string category(MAROVENT_LONGEST_BREADCRUMB_CATEGORY + 8, 'c');
    bool added = !MaroventAddCrashBreadcrumb("refused", NULL) &&
                 MaroventAddCrashBreadcrumb(NULL, "no category") &&
                 MaroventAddCrashBreadcrumb(category.c_str(), message.c_str()) &&
                 MaroventAddCrashBreadcrumb("cat", "caf\xc3\xa9 \"quote\" \\ line\nbreak") &&
                 MaroventAddCrashBreadcrumb("\x1b[2J", "a terminal's escape") && dumpOnRequest();
    for (int i = 0; i < 150 && added; ++i) {
        if (i == 100) {
            Sleep(2000);  // m99 and m100 two seconds apart
        }
        added = MaroventAddCrashBreadcrumb("count", ("m" + std::to_string(i)).c_str()) != FALSE;
    }
    return added && dumpOnRequest() ? 0 : 1;
}

int HoldWriterThroughTheRound(const DRIVER_RUN&)
{
    // Tickets 100 short of their round, so that the newest 100 lie on both
    // sides of it; a writer takes its ticket and is held there while 150 more
    // are added (through the round), then claims its entry; a dump on request.
    marovent::SetBreadcrumbTicket(static_cast<LONG>(marovent::LastBreadcrumbTicket - 100));
    HANDLE held = StartHeldWriter(marovent::BreadcrumbTicketTaken);
    bool added = true;
    for (int i = 0; i < 150; ++i) {
        added = MaroventAddCrashBreadcrumb("main", ("event " + std::to_string(i)).c_str()) && added;
    }
    return ReleaseHeldWriter(held) && added && dumpOnRequest() ? 0 : 1;
}

int HoldWriterMidFill(const DRIVER_RUN&)
{
    // Five events, then a writer held with its category written and its
    // message not; a dump on request meanwhile.
    bool added = true;
    for (int i = 0; i < 5; ++i) {
        added = MaroventAddCrashBreadcrumb("main", ("event " + std::to_string(i)).c_str()) && added;
    }
    HANDLE held = StartHeldWriter(marovent::BreadcrumbHalfFilled);
    const bool written = dumpOnRequest() != FALSE;
    return ReleaseHeldWriter(held) && added && written ? 0 : 1;
}

int AddBreadcrumbsDuringRequest(const DRIVER_RUN&)
{
    // Four threads add breadcrumbs without pause while three dumps are written.
    const ULONG_PTR adders = 4;
    HANDLE threads[adders];
    for (ULONG_PTR i = 0; i < adders; ++i) {
        threads[i] = CreateThread(NULL, 0, AddBreadcrumbsRepeatedly, reinterpret_cast<void*>(i), 0, NULL);
    }
    Sleep(100);
    bool written = true;
    for (int i = 0; i < 3 && written; ++i) {
        written = dumpOnRequest() != FALSE;
    }
    InterlockedExchange(&stopAddingBreadcrumbs, 1);
    WaitForMultipleObjects(adders, threads, TRUE, INFINITE);
    return written ? 0 : 1;
}

}  // namespace

const DRIVER_MODE BreadcrumbModes[] = {
    {"breadcrumbs", AddBreadcrumbs},
    {"breadcrumbs-held-writer", HoldWriterThroughTheRound},
    {"breadcrumbs-held-mid-fill", HoldWriterMidFill},
    {"breadcrumbs-during-request", AddBreadcrumbsDuringRequest},
    {NULL, NULL},
};
