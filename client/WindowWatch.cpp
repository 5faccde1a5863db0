// The window watchdog: a thread that asks a window whether it answers messages,
// and writes one hang dump of the window's thread when it has not answered for
// the caller's time. In a file of its own, so that only applications that watch a
// window import from user32.

#include "MaroventCrashHandoff.h"

#include "HandoffInternal.h"

#include <new>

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
};

DWORD WINAPI RunWindowWatch(void* parameter)
{
    const WINDOW_WATCH watch = *static_cast<WINDOW_WATCH*>(parameter);
    delete static_cast<WINDOW_WATCH*>(parameter);
    const DWORD windowThread = GetWindowThreadProcessId(watch.Window, NULL);
    WINDOW_SILENCE silence = {0, false};
    // Stands down once a crash is claimed: the crash's dump goes first and last.
    while (!IsCrashClaimed() && IsWindow(watch.Window)) {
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
    DWORD counted = roundMs < LongestCountedRoundMs ? roundMs : LongestCountedRoundMs;
    if (silence->UnansweredMs < unresponsiveMs && counted > unresponsiveMs - silence->UnansweredMs) {
        counted = unresponsiveMs - silence->UnansweredMs;
    }
    if (silence->UnansweredMs < unresponsiveMs) {
        silence->UnansweredMs += counted;
    }
    if (silence->Dumped || silence->UnansweredMs < unresponsiveMs) {
        return false;
    }
    silence->Dumped = true;
    return true;
}

BOOL MaroventWatchWindow(HWND window, DWORD unresponsiveMs)
{
    DWORD windowProcess = 0;
    if (handoffView == NULL || IsCrashClaimed() || !IsWindow(window) ||
        GetWindowThreadProcessId(window, &windowProcess) == 0 || windowProcess != GetCurrentProcessId()) {
        return FALSE;
    }
    WINDOW_WATCH* watch = new (std::nothrow) WINDOW_WATCH;
    if (watch == NULL) {
        return FALSE;
    }
    watch->Window = window;
    watch->UnresponsiveMs = unresponsiveMs != 0 ? unresponsiveMs : MAROVENT_DEFAULT_UNRESPONSIVE_MS;
    HANDLE thread = CreateThread(NULL, 64 * 1024, RunWindowWatch, watch, 0, NULL);
    if (thread == NULL) {
        delete watch;
        return FALSE;
    }
    CloseHandle(thread);
    return TRUE;
}
