// Writes a full-memory minidump of the crashed process into a new file.
#pragma once

#include <windows.h>

#include <string>

// The one dump type the watcher writes: data segments, full memory, indirectly
// referenced memory, process/thread data and private read-write memory.
const DWORD MaroventDumpType = 0x343;

// Creates dumpFileName (replacing nothing: the name is expected to be free), has
// dbghelp write the dump of `process` with the given exception into it and closes
// the file whatever happened. `process` and `exceptionPointers` are borrowed; the
// pointers must lie in this process's own memory. True only when dbghelp reported
// success. A file whose dump failed is left in place, closed.
bool WriteCrashDump(HANDLE process, EXCEPTION_POINTERS* exceptionPointers,
                    const std::string& dumpFileName, DWORD threadId);
