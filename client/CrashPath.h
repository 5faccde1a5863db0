// The crash path: the handlers that turn a crash into a hand-off.
#pragma once

namespace marovent {

// Installs the unhandled-exception filter, the SIGABRT, terminate and pure virtual
// call handlers, and the hook that holds the run time's exit back while a crash
// is handed off.
void InstallCrashHandlers();
// Gives back the filter and hooks that the first install replaced, removes the
// vectored handler and disarms the exit hold.
void UninstallCrashHandlers();
// Disarms the hold on the run time's exit.
void DisarmExitHold();
// The hooks a thread keeps for itself: the terminate handler, which MSVC's run
// time keeps per thread. Called on each thread that starts after install.
void TakeThreadCrashHooks();
// Arms the hold on the run time's exit (ExitHold.cpp), once install has succeeded.
void ArmExitHold();
// The exit's side of a hand-off, called from the hold after every other exit-time
// destructor and atexit entry: waits, within their own bounds, for a dump on
// request being written on another thread, and for a crash claimed on another
// thread to end the process with its code; then for a ready watcher being put in
// its job.
void HoldExitForHandoff();

}  // namespace marovent
