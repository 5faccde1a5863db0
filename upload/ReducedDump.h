// A small dump made from a full-memory one: what a crash server needs to group a
// crash and show its stacks (the exception, every thread's context and the top of
// its stack, the modules with their debug records, the system), a little memory
// around each instruction pointer, and the annotation block. The full dump stays
// on the machine; this one travels.
#pragma once

#include "../reader/DumpReader.h"

#include <windows.h>

#include <string>
#include <vector>

namespace marovent {

// Bounds that keep a reduced dump small whatever the full dump holds: they do not
// grow with the process's memory.
const DWORD MostStackBytesPerThread = 64 * 1024;  // from the stack pointer up (MAROVENT_REDUCED_STACK_BYTES)
const DWORD MostStackBytes = 4 * 1024 * 1024;     // all threads', the crashed thread's first
const DWORD BytesAroundInstruction = 256;         // before and after each instruction pointer
const DWORD MostReducedDumpBytes = 16 * 1024 * 1024;  // more makes none (MAROVENT_REDUCED_DUMP_MAX_BYTES)

// The reduced dump of the complete dump open at `source` (read within its size,
// trusting nothing in it) into `reduced`: a valid minidump of the same process and
// exception that the folder's reader, debuggers and crash servers read, carrying
// the annotation block and the breadcrumb ring that the folder's reader finds in
// the full dump. False for anything that is no complete dump, or whose reduced
// dump would pass its bound (or the size of the dump itself). Costs time in
// proportion to the dump's size, whatever its counts claim.
bool MakeReducedDump(HANDLE source, std::string* reduced);

// The annotations and breadcrumbs that the reduced dump `reduced` carries, read
// from those very bytes by the folder's reader (through a private temporary file
// of this user's), so that what a server receives as fields is what a check of
// those bytes vouched for. False when the bytes cannot be read back at all.
bool ReadReducedDumpFields(const std::string& reduced, std::vector<ANNOTATION>* annotations,
                           std::vector<BREADCRUMB>* breadcrumbs);

}  // namespace marovent
