// The window watchdog: a thread that asks a window whether it answers messages,
// and writes one hang dump of the window's thread when it has not answered for
// the caller's time. In a file of its own, so that only applications that watch a
// window import from user32.

#include "MaroventCrashHandoff.h"

#include "HandoffInternal.h"
#include "Logger.h"

#include <new>

namespace marovent {

namespace {

// How long one question waits for an answer, and how long an answering window
// rests before the next one: a round of the watch.
const DWORD WindowQuestionMs = 250;
// The most one unanswered round counts for. A round lasts about one question; a
// longer one is a busy machine or, much longer, a machine that slept or
// hibernated in the middle of it, where the tick count ran on and the window's
// thread was stopped like every other.
const DWORD LongestCountedRoundMs = 2 * WindowQuestionMs;

struct WINDOW_WATCH {
    HWND Window;
    DWORD UnresponsiveMs;
    int Slot;
};

// The watches' threads, for uninstall to wait on: a plug-in's code must not run
// after it is unloaded. A slot whose thread has ended is used again. Each thread
// sets its slot's done event as its last step; the events are kept for the
// process's life.
const int MostWindowWatches = 64;
HANDLE volatile watchThreads[MostWindowWatches];
HANDLE watchDone[MostWindowWatches];
volatile LONG watchStates[MostWindowWatches];
// A slot taken while its thread is being made.
HANDLE const TakenSlot = INVALID_HANDLE_VALUE;
volatile LONG watchesStopped = 0;

void StopWindowWatches()
{
    InterlockedExchange(&watchesStopped, 1);
    for (int i = 0; i < MostWindowWatches; ++i) {
        HANDLE thread = InterlockedExchangePointer(const_cast<PVOID volatile*>(&watchThreads[i]), NULL);
        if (thread != NULL && thread != TakenSlot) {
            // Uninstall holds the hand-off: no hang dump is being written, and the
            // watch ends within a round.
            WaitForLibraryThread(thread, &watchStates[i], watchDone[i], LongestCrashMs);
            CloseHandle(thread);
        }
    }
    InterlockedExchange(&watchesStopped, 0);
}

// A free slot, taken; -1 when every one holds a running watch.
int TakeWatchSlot()
{
    for (int i = 0; i < MostWindowWatches; ++i) {
        PVOID volatile* slot = const_cast<PVOID volatile*>(&watchThreads[i]);
        HANDLE thread = watchThreads[i];
        if (thread != NULL && thread != TakenSlot && WaitForSingleObject(thread, 0) == WAIT_OBJECT_0 &&
            InterlockedCompareExchangePointer(slot, NULL, thread) == thread) {
            CloseHandle(thread);
        }
        if (InterlockedCompareExchangePointer(slot, TakenSlot, NULL) == NULL) {
            return i;
        }
    }
    return -1;
}

void WatchWindow(const WINDOW_WATCH& watch)
{
    const DWORD windowThread = GetWindowThreadProcessId(watch.Window, NULL);
    WINDOW_SILENCE silence = {0, false};
    // Stands down once a crash is claimed: the crash's dump goes first and last.
    while (!IsCrashClaimed() && watchesStopped == 0 && IsWindow(watch.Window)) {
        const DWORD asked = GetTickCount();
        DWORD_PTR result = 0;
        // WM_NULL does nothing; only whether the window's thread gets to it counts.
        // SMTO_ABORTIFHUNG: a window that Windows already counts as hung fails at
        // once instead of after the wait.
        const bool answered =
            SendMessageTimeoutW(watch.Window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, WindowQuestionMs, &result) != 0;
        if (answered) {
            Sleep(WindowQuestionMs);
        } else {
            const DWORD waited = GetTickCount() - asked;
            if (waited < WindowQuestionMs) {
                Sleep(WindowQuestionMs - waited);
            }
        }
        if (CountWindowRound(&silence, answered, GetTickCount() - asked, watch.UnresponsiveMs) &&
            IsWindow(watch.Window)) {
            MaroventWriteHangDump(windowThread);
        }
    }
}

DWORD WINAPI RunWindowWatch(void* parameter)
{
    const WINDOW_WATCH watch = *static_cast<WINDOW_WATCH*>(parameter);
    delete static_cast<WINDOW_WATCH*>(parameter);
    if (!LibraryThreadStarts(&watchStates[watch.Slot])) {
        return 0;  // uninstall came first
    }
    WatchWindow(watch);
    SetEvent(watchDone[watch.Slot]);
    return 0;
}

}  // namespace

bool CountWindowRound(WINDOW_SILENCE* silence, bool answered, DWORD roundMs, DWORD unresponsiveMs)
{
    if (answered) {
        silence->UnansweredMs = 0;
        silence->Dumped = false;  // a new hang gets a dump of its own
        return false;
    }
    // Counted up to the threshold only, so that a long silence never wraps.
    if (silence->UnansweredMs < unresponsiveMs) {
        const DWORD counted = roundMs < LongestCountedRoundMs ? roundMs : LongestCountedRoundMs;
        const DWORD left = unresponsiveMs - silence->UnansweredMs;
        silence->UnansweredMs += counted < left ? counted : left;
    }
    if (silence->Dumped || silence->UnansweredMs < unresponsiveMs) {
        return false;
    }
    silence->Dumped = true;
    return true;
}

namespace {

// Starts the watch's thread in a free slot; NULL when there is none or no thread.
HANDLE StartWindowWatch(HWND window, DWORD unresponsiveMs)
{
    stopWindowWatches = StopWindowWatches;
    const int slot = TakeWatchSlot();
    WINDOW_WATCH* watch = slot >= 0 && LookUpThreadNeeds() && MakeOrReset(&watchDone[slot], TRUE)
                              ? new (std::nothrow) WINDOW_WATCH
                              : NULL;
    if (watch == NULL) {
        if (slot >= 0) {
            watchThreads[slot] = NULL;
        }
        // Every watch slot taken, or no memory for the watch.
        SetLastError(slot < 0 ? ERROR_NO_MORE_ITEMS : ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    watch->Window = window;
    watch->UnresponsiveMs = unresponsiveMs != 0 ? unresponsiveMs : MAROVENT_DEFAULT_UNRESPONSIVE_MS;
    watch->Slot = slot;
    InterlockedExchange(&watchStates[slot], LibraryThreadMade);
    HANDLE thread = CreateThread(NULL, 64 * 1024, RunWindowWatch, watch, 0, NULL);
    if (thread == NULL) {
        delete watch;
    }
    watchThreads[slot] = thread;
    return thread;
}

}  // namespace

}  // namespace marovent

using namespace marovent;

BOOL WINAPI MaroventWatchWindow(HWND window, DWORD unresponsiveMs)
{
    DWORD windowProcess = 0;
    HANDLE thread = NULL;
    if (!IsWindow(window) || GetWindowThreadProcessId(window, &windowProcess) == 0 ||
        windowProcess != GetCurrentProcessId()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);  // no window, or another process's
    } else {
        // Apart from uninstall: a watch started while uninstall ends the others
        // would outlive it.
        EnterInstallGate();
        const LONG holder = GetHandoffHolder();
        if (holder != HandoffOff && holder != HandoffCrash) {
            thread = StartWindowWatch(window, unresponsiveMs);
        } else {
            SetLastError(holder == HandoffOff ? ERROR_NOT_READY : ERROR_BUSY);
        }
        LeaveInstallGate();
    }
    if (thread == NULL) {
        LogCallFailure("MaroventWatchWindow");
    }
    return thread != NULL ? TRUE : FALSE;
}
