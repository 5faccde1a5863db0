// The application's logger: set at any time, given lines by the library's
// background work (uploads) and by its calls that fail, never by the crash path.
// Nothing of the library's waits on it: a line waits in a small queue of its own
// and is handed to the logger with no lock of the library's held, by the thread
// that finds nobody else handing lines over; every other thread goes on at once.

#include "Logger.h"

#include "MaroventCrashHandoff.h"
#include "../platform/SystemFunction.h"

#include <windows.h>

namespace marovent {

namespace {

// Lines that wait while the logger is busy: far more than the library's calls
// fail at once. Past that a line is dropped, and the drop counted and told.
const DWORD MostWaitingLines = 128;
const DWORD MostLineBytes = 512;
// Where the PEB keeps the loader lock's address (RTL_CRITICAL_SECTION*): the
// same since NT 4, on both architectures, and in Wine.
#ifdef _WIN64
const size_t PebLoaderLockOffset = 0x110;
#else
const size_t PebLoaderLockOffset = 0xA0;
#endif

// Guards the logger, its context and the queue, and is held only to change them:
// never across a call of the logger.
volatile LONG loggerGate = 0;
MAROVENT_LOG_CALLBACK logger = NULL;
PVOID loggerContext = NULL;
char waitingLines[MostWaitingLines][MostLineBytes];
DWORD firstWaiting = 0;
DWORD waitingCount = 0;
DWORD droppedLines = 0;
// The thread handing lines to the logger (0: none), and the logger's calls begun
// and ended: a logger cleared returns only once no call of the old one is under
// way.
volatile LONG deliveringThread = 0;
volatile LONG callsBegun = 0;
volatile LONG callsEnded = 0;

void EnterLoggerGate()
{
    while (InterlockedCompareExchange(&loggerGate, 1, 0) != 0) {
        Sleep(0);
    }
}

void LeaveLoggerGate()
{
    InterlockedExchange(&loggerGate, 0);
}

bool IsLoggingThread()
{
    return static_cast<DWORD>(deliveringThread) == GetCurrentThreadId();
}

// Whether this thread holds the loader lock (in a DllMain, or a host's own
// LdrLockLoaderLock): a logger called then could start no thread and load no
// DLL, and one that waits for another thread would wait for ever.
typedef PVOID(NTAPI* GetCurrentPebFunction)(void);

bool HoldsLoaderLock()
{
    // ntdll's own call for the PEB (every NT since XP, and Wine): no reading of
    // the thread's segment register, which the compilers spell each their own way.
    static const GetCurrentPebFunction getCurrentPeb =
        FindSystemFunction<GetCurrentPebFunction>("ntdll.dll", "RtlGetCurrentPeb");
    const BYTE* peb = getCurrentPeb != NULL ? static_cast<const BYTE*>(getCurrentPeb()) : NULL;
    const RTL_CRITICAL_SECTION* lock =
        peb != NULL ? *reinterpret_cast<RTL_CRITICAL_SECTION* const*>(peb + PebLoaderLockOffset) : NULL;
    return lock != NULL &&
           reinterpret_cast<ULONG_PTR>(lock->OwningThread) == static_cast<ULONG_PTR>(GetCurrentThreadId());
}

// A line put together by hand, `parts` one after another, cut at the line's
// bound: MinGW's snprintf is an inline C++ function that would be one more name
// the archive defines.
void JoinLine(char* to, const char* const* parts, size_t count)
{
    DWORD used = 0;
    for (size_t p = 0; p < count; ++p) {
        for (const char* c = parts[p]; *c != '\0' && used + 1 < MostLineBytes; ++c) {
            to[used++] = *c;
        }
    }
    to[used] = '\0';
}

void CopyLine(char* to, const char* line)
{
    JoinLine(to, &line, 1);
}

// `number` in decimal, at the end of `digits`; where it starts.
const char* FormatDecimal(DWORD number, char (&digits)[16])
{
    char* digit = digits + sizeof(digits);
    *--digit = '\0';
    do {
        *--digit = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    return digit;
}

// "logger: N lines dropped", for the lines that found the queue full.
void MakeDropLine(char* to, DWORD dropped)
{
    char digits[16];
    const char* const parts[] = {"logger: ", FormatDecimal(dropped, digits), " lines dropped while the logger was busy"};
    JoinLine(to, parts, sizeof(parts) / sizeof(parts[0]));
}

// Takes the next line for the logger into `line`, with the logger to call; false,
// and this thread no longer the one delivering, when none is left.
bool TakeWaitingLine(char* line, MAROVENT_LOG_CALLBACK* callback, PVOID* context)
{
    EnterLoggerGate();
    const bool taken = logger != NULL && (droppedLines != 0 || waitingCount != 0);
    if (!taken) {
        InterlockedExchange(&deliveringThread, 0);
    } else if (droppedLines != 0 && waitingCount < MostWaitingLines) {
        // Told where the lines went missing: after those that waited before them.
        MakeDropLine(line, droppedLines);
        droppedLines = 0;
    } else {
        CopyLine(line, waitingLines[firstWaiting]);
        firstWaiting = (firstWaiting + 1) % MostWaitingLines;
        --waitingCount;
    }
    *callback = logger;
    *context = loggerContext;
    if (taken) {
        InterlockedIncrement(&callsBegun);
    }
    LeaveLoggerGate();
    return taken;
}

// Hands every waiting line to the logger, one call at a time, lines that other
// threads queue meanwhile included.
void DeliverWaitingLines()
{
    char line[MostLineBytes];
    MAROVENT_LOG_CALLBACK callback = NULL;
    PVOID context = NULL;
    while (TakeWaitingLine(line, &callback, &context)) {
        try {
            callback(line, context);
        } catch (...) {
            // A logger must not throw. One that shares this module's unwinder
            // still ends here; from another module (a DLL's library, the logger
            // in the executable) the x86 unwinder cannot reach this.
        }
        InterlockedIncrement(&callsEnded);
    }
}

// Inside the gate: makes this thread the one handing lines over, where there are
// lines, none is handing them over and this thread may call the logger.
bool ClaimDelivery()
{
    const bool claimed = deliveringThread == 0 && logger != NULL && (waitingCount != 0 || droppedLines != 0) &&
                         !HoldsLoaderLock();
    if (claimed) {
        InterlockedExchange(&deliveringThread, static_cast<LONG>(GetCurrentThreadId()));
    }
    return claimed;
}

// Queues `line`; with `deliver`, true when this thread is to hand it over (and
// those waiting) now.
bool QueueLine(const char* line, bool deliver)
{
    EnterLoggerGate();
    if (logger == NULL || IsLoggingThread()) {
        // A line of the logger's own call of the library goes nowhere: handed to
        // the logger in its turn, a logger that calls the library for each line
        // would never be done.
        deliver = false;
    } else {
        if (waitingCount == MostWaitingLines) {
            ++droppedLines;
        } else {
            CopyLine(waitingLines[(firstWaiting + waitingCount) % MostWaitingLines], line);
            ++waitingCount;
        }
        deliver = deliver && ClaimDelivery();
    }
    LeaveLoggerGate();
    return deliver;
}

}  // namespace

void QueueLogLine(const char* line)
{
    QueueLine(line, false);
}

void DeliverLogLines()
{
    EnterLoggerGate();
    const bool deliver = ClaimDelivery();
    LeaveLoggerGate();
    if (deliver) {
        DeliverWaitingLines();
    }
}

void WriteLogLine(const char* line)
{
    if (QueueLine(line, true)) {
        DeliverWaitingLines();
    }
}

void LogCallFailure(const char* call, const wchar_t* subject)
{
    const DWORD error = GetLastError();
    if (logger != NULL) {
        // The system's text where it has one (WinHTTP's codes it has none for),
        // on one line, its inserts ("%1 is not a valid Win32 application") filled
        // with what the call was about, or "it" where it names nothing.
        const wchar_t* about = subject != NULL && subject[0] != L'\0' ? subject : L"it";
        const DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>(about), reinterpret_cast<DWORD_PTR>(about),
                                     reinterpret_cast<DWORD_PTR>(about), reinterpret_cast<DWORD_PTR>(about),
                                     reinterpret_cast<DWORD_PTR>(about), reinterpret_cast<DWORD_PTR>(about),
                                     reinterpret_cast<DWORD_PTR>(about), reinterpret_cast<DWORD_PTR>(about),
                                     reinterpret_cast<DWORD_PTR>(about)};
        wchar_t wide[256];
        const DWORD wideLength =
            FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, NULL, error, 0, wide,
                           sizeof(wide) / sizeof(wide[0]), reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(inserts)));
        char text[512];
        const int converted = wideLength == 0 ? 0
                                              : WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(wideLength),
                                                                    text, sizeof(text) - 1, NULL, NULL);
        DWORD length = converted > 0 ? static_cast<DWORD>(converted) : 0;
        while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' ' ||
                              text[length - 1] == '.')) {
            --length;
        }
        text[length < sizeof(text) ? length : sizeof(text) - 1] = '\0';
        for (DWORD i = 0; i < length; ++i) {
            text[i] = text[i] == '\r' || text[i] == '\n' ? ' ' : text[i];
        }
        char digits[16];
        // What the call was about, where the message does not say it already.
        char named[256] = "";
        if (subject != NULL && subject[0] != L'\0' && wcsstr(wide, subject) == NULL &&
            WideCharToMultiByte(CP_UTF8, 0, subject, -1, named, sizeof(named), NULL, NULL) == 0) {
            named[0] = '\0';
        }
        char line[MostLineBytes];
        const char* const parts[] = {call, ": failed: error ", FormatDecimal(error, digits), length > 0 ? " (" : "",
                                     text, length > 0 ? ")" : "", named[0] != '\0' ? ": " : "", named};
        JoinLine(line, parts, sizeof(parts) / sizeof(parts[0]));
        WriteLogLine(line);
    }
    SetLastError(error);
}

}  // namespace marovent

using namespace marovent;

BOOL WINAPI MaroventSetLogger(MAROVENT_LOG_CALLBACK callback, PVOID context)
{
    if (IsLoggingThread()) {
        SetLastError(ERROR_BUSY);  // from inside the logger: it would wait for its own call
        return FALSE;
    }
    EnterLoggerGate();
    if (callback == NULL) {
        // Lines meant for the old logger go with it.
        waitingCount = 0;
        droppedLines = 0;
    }
    logger = callback;
    loggerContext = context;
    const LONG begun = callsBegun;
    LeaveLoggerGate();
    // The old logger's context may be freed once this returns: a call of it under
    // way on another thread ends first (the calls are one at a time).
    while (static_cast<LONG>(callsEnded - begun) < 0) {
        Sleep(1);
    }
    return TRUE;
}
