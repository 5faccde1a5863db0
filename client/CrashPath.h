// The crash path: the handlers that turn a crash into a hand-off.
#pragma once

// Installs the unhandled-exception filter, the SIGABRT, terminate and pure virtual
// call handlers, and the hook that holds the run time's exit back while a crash
// is handed off.
void InstallCrashHandlers();
