// Crash hand-off for the Marovent application: one call at start-up, and from
// then on every crash of the process becomes a dump through MaroventAppWatcher.exe.
//
//   #include <MaroventCrashHandoff.h>
//   int main()
//   {
//       if (!MaroventInstallCrashHandoff(NULL)) {  // the watcher lies next to our .exe
//           // No crash dumps for this process (e.g. a second instance in this session).
//       }
//       ...
//   }
//
// The watcher process is made ready in the background from install on (install
// itself returns at once), suspended, and ends with this process when it is never
// needed. At a crash the failing thread's exception record and
// context are published in the section "Local\MaroventFileMappingObject", the
// watcher is let run and waited for (a bounded time: the process never hangs), and
// the process then ends with the crash's exception code. A watcher that has gone
// before the crash, or that is refused beside another watcher, is replaced by one
// started then. Only the first crash is handed off when several threads fail at
// once; the others, and an exit on another thread, wait for it.
#pragma once

#include <windows.h>

// Exception codes for crashes that raise no structured exception. The record then
// holds the failing thread's context as captured at that point and no parameters.
#define MAROVENT_EXCEPTION_ABORT 0xE0A00001UL         // abort() / SIGABRT
#define MAROVENT_EXCEPTION_TERMINATE 0xE0A00002UL     // std::terminate, e.g. an uncaught C++ exception
#define MAROVENT_EXCEPTION_PURE_VIRTUAL 0xE0A00003UL  // a pure virtual function was called
// Codes of dumps of a process that goes on; the record names the thread and its
// context, no crash.
#define MAROVENT_EXCEPTION_REQUESTED 0xE0A00004UL  // MaroventWriteDump: the calling thread at the call
#define MAROVENT_EXCEPTION_HANG 0xE0A00005UL       // a hang dump: the hung thread where it stood

// How long a watched window may leave messages unanswered before its hang dump,
// when the caller gives 0: Windows itself shows a window as "Not Responding" after
// 5 s. Slow user interfaces may want more.
#define MAROVENT_DEFAULT_UNRESPONSIVE_MS 5000UL

// Creates the hand-off section, installs the crash handlers and has the watcher
// made ready in the background: install returns without waiting for it, and a
// crash before it is ready waits for it. `watcherPath` may be NULL: MaroventAppWatcher.exe next to this process's
// executable is used; a relative path is taken against the current folder now.
//
// True: crashes of this process from now on become dumps. Where this process runs
// in a job that Windows before 8 cannot nest, the watcher is started at the crash
// instead of being kept ready.
// False, leaving nothing behind, when no watcher can ever be started (the file is
// missing, is a folder, or its headers are not a Windows program's), or when the hand-off section cannot be
// made: its name is one per Windows session, so a second instance of the
// application in the same session gets false. The process then crashes as it
// would without the call. Calling it again after success takes back the
// unhandled-exception filter and the abort, terminate and pure virtual call hooks
// that another component (a UI toolkit, a run time, a third-party DLL) may have
// put in their place since, and returns true: call it again after loading such a
// component. Install also has the system hand this process's faults in timer
// callbacks and window procedures to its filter rather than swallow them, and
// registers MaroventWerHelper.dll (next to the watcher) with the system's error
// reporting, which hands it the crashes that reach no handler in the process
// (fast fail); neither changes its result.
bool MaroventInstallCrashHandoffW(const wchar_t* watcherPath);
// The same, with the path in the system's ANSI code page, which cannot spell every
// folder name (a per-user install under a user name in another script): prefer
// the wide call, or NULL, which finds the watcher by its wide path.
bool MaroventInstallCrashHandoff(const char* watcherPath);

// Whether the watcher is ready for a crash (made, and waiting suspended), waiting
// at most `waitMs` while it is being made. FALSE before a successful install,
// while it is still being made, and where it cannot be kept ready (this process
// runs in a job that Windows before 8 cannot nest, or the file could not be
// started after all): a crash then waits for a watcher started at the crash. For
// applications that want to log it; a crash never needs this call.
BOOL MaroventCrashHandoffReady(DWORD waitMs);

// A full-memory dump of this process now, while it goes on: the dump's exception
// stream names the calling thread, stopped at this call, with the code
// MAROVENT_EXCEPTION_REQUESTED. The calling thread waits while the dump is written;
// the other threads run on, except while the system's dump writer stops them to
// read them.
// TRUE when the watcher finished within the bound (the same 10 minutes as a
// crash's); FALSE otherwise, before a successful install, and at once once a crash
// has been claimed. Requests from several threads are written one after the
// other; a crash meanwhile waits for the dump being written, then is handed off.
BOOL MaroventWriteDump(void);

// A dump naming the thread `threadId` of this process, stopped where it stands,
// with the code MAROVENT_EXCEPTION_HANG: the thread is suspended for its context
// and the dump, then resumed. FALSE as for MaroventWriteDump, and for the calling
// thread itself or a thread of another process.
BOOL MaroventWriteHangDump(DWORD threadId);

// Watches `window` (of this process) from a thread of its own: when it has not
// answered messages for `unresponsiveMs` (0: MAROVENT_DEFAULT_UNRESPONSIVE_MS), one
// hang dump of the window's thread is written, and another only after the window
// has answered again. The watch ends when the window is destroyed, and once a
// crash has been claimed. FALSE when it cannot be started.
BOOL MaroventWatchWindow(HWND window, DWORD unresponsiveMs);
