// The application's logger: set at any time, called one line at a time by the
// library's background work (uploads) and by its calls that fail, never by the
// crash path.

#include "Logger.h"

#include "MaroventCrashHandoff.h"

#include <windows.h>

namespace marovent {

namespace {

// Guards the logger and its context, and makes the calls one at a time: a logger
// cleared returns only once no call of the old one is under way.
volatile LONG loggerGate = 0;
// The thread inside a call: its own MaroventSetLogger (from the logger) must not
// wait for itself.
volatile LONG loggingThread = 0;
MAROVENT_LOG_CALLBACK logger = NULL;
PVOID loggerContext = NULL;

void EnterLoggerGate()
{
    while (InterlockedCompareExchange(&loggerGate, 1, 0) != 0) {
        Sleep(1);
    }
}

void LeaveLoggerGate()
{
    InterlockedExchange(&loggerGate, 0);
}

}  // namespace

void WriteLogLine(const char* line)
{
    if (static_cast<DWORD>(loggingThread) == GetCurrentThreadId()) {
        return;
    }
    EnterLoggerGate();
    if (logger != NULL) {
        InterlockedExchange(&loggingThread, static_cast<LONG>(GetCurrentThreadId()));
        try {
            logger(line, loggerContext);
        } catch (...) {
            // The application's exception goes no further than its own call.
        }
        InterlockedExchange(&loggingThread, 0);
    }
    LeaveLoggerGate();
}

void LogCallFailure(const char* call)
{
    const DWORD error = GetLastError();
    if (logger != NULL) {
        // The system's text where it has one (WinHTTP's codes it has none for),
        // on one line; put together by hand: MinGW's snprintf is an inline C++
        // function that would be one more name the archive defines.
        char text[256];
        DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error, 0,
                                      text, sizeof(text), NULL);
        while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' ' ||
                              text[length - 1] == '.')) {
            --length;
        }
        text[length < sizeof(text) ? length : sizeof(text) - 1] = '\0';
        for (DWORD i = 0; i < length; ++i) {
            text[i] = text[i] == '\r' || text[i] == '\n' ? ' ' : text[i];
        }
        char digits[16];
        char* digit = digits + sizeof(digits);
        *--digit = '\0';
        DWORD rest = error;
        do {
            *--digit = static_cast<char>('0' + rest % 10);
            rest /= 10;
        } while (rest != 0);
        char line[512] = "";
        const char* const parts[] = {call, ": failed: error ", digit, length > 0 ? " (" : "", text,
                                     length > 0 ? ")" : ""};
        size_t used = 0;
        for (size_t p = 0; p < sizeof(parts) / sizeof(parts[0]); ++p) {
            for (const char* c = parts[p]; *c != '\0' && used + 1 < sizeof(line); ++c) {
                line[used++] = *c;
            }
        }
        line[used] = '\0';
        WriteLogLine(line);
    }
    SetLastError(error);
}

}  // namespace marovent

using namespace marovent;

BOOL WINAPI MaroventSetLogger(MAROVENT_LOG_CALLBACK callback, PVOID context)
{
    if (static_cast<DWORD>(loggingThread) == GetCurrentThreadId()) {
        SetLastError(ERROR_BUSY);  // from inside the logger: it would wait for its own call
        return FALSE;
    }
    EnterLoggerGate();
    logger = callback;
    loggerContext = context;
    LeaveLoggerGate();
    return TRUE;
}
