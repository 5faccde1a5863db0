// The window watchdog: a thread that asks a window whether it answers messages,
// and writes one hang dump of the window's thread when it has not answered for
// the caller's time. In a file of its own, so that only applications that watch a
// window import from user32.

#include "MaroventCrashHandoff.h"

#include "HandoffInternal.h"

#include <new>

namespace {

// How long one question waits for an answer, and how long an answering window
// rests before the next one.
const DWORD WindowQuestionMs = 250;

struct WINDOW_WATCH {
    HWND Window;
    DWORD UnresponsiveMs;
};

DWORD WINAPI RunWindowWatch(void* parameter)
{
    const WINDOW_WATCH watch = *static_cast<WINDOW_WATCH*>(parameter);
    delete static_cast<WINDOW_WATCH*>(parameter);
    const DWORD windowThread = GetWindowThreadProcessId(watch.Window, NULL);
    DWORD lastAnswer = GetTickCount();
    // One dump per hang: a new one only after the window has answered again.
    bool dumpedThisHang = false;
    // Stands down once a crash is claimed: the crash's dump goes first and last.
    while (!IsCrashClaimed() && IsWindow(watch.Window)) {
        const DWORD asked = GetTickCount();
        DWORD_PTR result = 0;
        // WM_NULL does nothing; only whether the window's thread gets to it counts.
        // SMTO_ABORTIFHUNG: a window that Windows already counts as hung fails at
        // once instead of after the wait.
        if (SendMessageTimeoutW(watch.Window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, WindowQuestionMs, &result)) {
            lastAnswer = GetTickCount();
            dumpedThisHang = false;
            Sleep(WindowQuestionMs);
            continue;
        }
        if (!dumpedThisHang && GetTickCount() - lastAnswer >= watch.UnresponsiveMs && IsWindow(watch.Window)) {
            dumpedThisHang = true;
            MaroventWriteHangDump(windowThread);
            continue;
        }
        const DWORD waited = GetTickCount() - asked;
        if (waited < WindowQuestionMs) {
            Sleep(WindowQuestionMs - waited);
        }
    }
    return 0;
}

}  // namespace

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
