// Writes a full-memory minidump of the crashed process.
#pragma once

#include <windows.h>

#include <string>

// The one dump type the watcher writes: data segments, full memory, indirectly
// referenced memory, process/thread data and private read-write memory.
const DWORD MaroventDumpType = 0x343;

// Has dbghelp write the dump of `process` with the given exception into the open,
// empty `file`. Everything is borrowed: the file stays open, so that the access
// grant can follow through the same handle, and the process handle stays usable.
// The pointers must lie in this process's own memory. True only when dbghelp
// reported success.
bool WriteCrashDumpToFile(HANDLE process, EXCEPTION_POINTERS* exceptionPointers, HANDLE file, DWORD threadId);

// Creates dumpFileName as a new file (nothing already at the name is opened or
// followed, see CreateNewFile), writes the dump into it as above and closes it
// whatever happened. False when the file cannot be created or dbghelp fails; a
// file whose dump failed is left in place, closed.
bool WriteCrashDump(HANDLE process, EXCEPTION_POINTERS* exceptionPointers,
                    const std::string& dumpFileName, DWORD threadId);
