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

// How a reduced dump is made. The watcher vouches for a dump by the digest of its
// reduced dump, so a dump that an earlier release's watcher vouched for is checked
// by that release's reduction, which its mark names: a library update never
// loses the crashes written before it.
enum REDUCED_DUMP_FORMAT {
    // The modules' debug records only where the full dump has them (Windows'
    // writer; Wine's has none): the first release's.
    ReducedDumpFirstFormat = 1,
    // And read from each image in the full dump's memory where it has none, so
    // that a crash server finds every module's symbols.
    ReducedDumpWithImageRecords = 2,
};
const REDUCED_DUMP_FORMAT NewestReducedDumpFormat = ReducedDumpWithImageRecords;
// Modules whose images are read for their debug records, at most: far more than
// a process loads, and a forged list of many modules costs no more than this.
const DWORD MostImagesReadForRecords = 4096;

// The reduced dump of the complete dump open at `source` (read within its size,
// trusting nothing in it) into `reduced`: a valid minidump of the same process and
// exception that the folder's reader, debuggers and crash servers read, carrying
// the annotation block and the breadcrumb ring that the folder's reader finds in
// the full dump. False for anything that is no complete dump, or whose reduced
// dump would pass its bound (or the size of the dump itself). Costs time in
// proportion to the dump's size, whatever its counts claim.
bool MakeReducedDump(HANDLE source, std::string* reduced, REDUCED_DUMP_FORMAT format = NewestReducedDumpFormat);

// The annotations and breadcrumbs that the reduced dump `reduced` carries, read
// from those very bytes by the folder's reader (through a private temporary file
// of this user's), so that what a server receives as fields is what a check of
// those bytes vouched for. False when the bytes cannot be read back at all.
bool ReadReducedDumpFields(const std::string& reduced, std::vector<ANNOTATION>* annotations,
                           std::vector<BREADCRUMB>* breadcrumbs);

}  // namespace marovent
