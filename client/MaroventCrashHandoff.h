// Crash hand-off for the Marovent application: one call at start-up, and from
// then on every crash of the process becomes a dump through MaroventAppWatcher.exe.
//
//   #include "client/MaroventCrashHandoff.h"
//   int main()
//   {
//       MaroventInstallCrashHandoff(NULL);  // the watcher lies next to our .exe
//       ...
//   }
//
// At a crash the failing thread's exception record and context are published in
// the section "Local\MaroventFileMappingObject", the watcher is started and waited
// for, and the process then ends with the crash's exception code. Only the first
// crash is handed off when several threads fail at once.
#pragma once

#include <windows.h>

// Exception codes for crashes that raise no structured exception. The record then
// holds the failing thread's context as captured at that point and no parameters.
#define MAROVENT_EXCEPTION_ABORT 0xE0A00001UL         // abort() / SIGABRT
#define MAROVENT_EXCEPTION_TERMINATE 0xE0A00002UL     // std::terminate, e.g. an uncaught C++ exception
#define MAROVENT_EXCEPTION_PURE_VIRTUAL 0xE0A00003UL  // a pure virtual function was called

// Creates the hand-off section, starts the hand-off thread and installs the crash
// handlers. `watcherPath` may be NULL: MaroventAppWatcher.exe next to this process's
// executable is used. Returns false when the section or the thread cannot be made
// (another instance in this session holds the section, for example); the process
// then crashes as it would without the call.
bool MaroventInstallCrashHandoff(const char* watcherPath);
