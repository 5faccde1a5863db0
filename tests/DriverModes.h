// The kinds of run of the driver (HandoffDriver.exe), the application that the
// client tests run: each room of tests keeps the kinds it uses beside its tests,
// in tables that the driver's main looks a kind up in.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

// What the command line said, and whether install succeeded (after install).
struct DRIVER_RUN {
    const char* Kind;
    const char* IdsPath;      // --ids PATH
    const char* Destination;  // --to PATH
    DWORD DumpNumber;         // --number N
    const char* Watcher;      // --watcher PATH
    const char* EventName;    // --event NAME
    DWORD HangThreadId;       // --thread ID
    bool GuardRecord;         // --guard-record
    bool Installed;
};

// --to PATH as the calls that take a path want it (the tests' paths are ASCII).
inline std::wstring GetDestinationW(const DRIVER_RUN& run)
{
    std::wstring to;
    for (const char* c = run.Destination != NULL ? run.Destination : ""; *c != '\0'; ++c) {
        to += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    }
    return to;
}

// One kind: its name on the command line and what runs it; its result is the
// driver's exit code.
struct DRIVER_MODE {
    const char* Kind;
    int (*Run)(const DRIVER_RUN& run);
};

// Each table ends with an entry whose kind is NULL. Those before install run
// without it; the others once install has been tried.
extern const DRIVER_MODE FolderModes[];
extern const DRIVER_MODE UploadModesBeforeInstall[];
extern const DRIVER_MODE UploadModesAfterInstall[];
extern const DRIVER_MODE BreadcrumbModes[];
extern const DRIVER_MODE AnnotationModes[];
extern const DRIVER_MODE RequestModes[];
extern const DRIVER_MODE UninstallModes[];
extern const DRIVER_MODE InstanceModes[];
extern const DRIVER_MODE RetentionModes[];

// The driver's own, that the kinds share.
// A dump on request, through a pointer: a frame of its own, as the tests look for.
BOOL DumpOnRequest();
extern BOOL (*volatile dumpOnRequest)();
// A write through a null pointer, through a pointer (so that it is a frame of its own).
extern void (*volatile writeNowhere)();
// --no-memory-over BYTES: allocations of that many bytes or more fail.
extern volatile size_t largestAllocation;
// Threads that fault at once, or after `delayMs` (a ULONG_PTR); one that asks for
// a dump on request.
DWORD WINAPI FaultNow(void*);
DWORD WINAPI FaultAfter(void* delayMs);
DWORD WINAPI RequestDumpNow(void*);
// Windows: one whose procedure blocks for 8 s on BlockMessage, made and shown;
// messages pumped for `ms`; the window being watched.
LRESULT CALLBACK BlockingWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
HWND CreateSampleWindow(WNDPROC procedure, const wchar_t* className, const wchar_t* title);
void PumpMessages(DWORD ms);
extern HWND watchedWindow;
// How many threads this process has.
int CountOwnThreads();
// Writes `line` to the file at `path` (when given), for a test that waits for it,
// and waits to be ended from outside.
void SayAndWait(const char* path, const char* line);
// How long a watchdog thread may take to notice that its window is gone.
const DWORD WatchEndMs = 5000;
const unsigned char RecordGuardByte = 0xA5;
const UINT BlockMessage = WM_APP + 1;
const UINT OtherFilterExitCode = 78;
// The application's own filter, set before install, and another component's,
// set after it: each ends the process with a code of its own, so that a test
// sees whose filter took the crash.
const UINT AppFilterExitCode = 77;
