// Opens a finished dump file to every locally logged-on user.
#pragma once

#include <windows.h>

// Returns a new DACL: `oldDacl` with one entry merged in by SET_ACCESS that allows
// GENERIC_ALL to LOCAL (S-1-2-0), inherited by sub-containers and objects. Any
// access the old list held for LOCAL is replaced, every other entry carries over.
// `oldDacl` is borrowed; the result is the caller's, to release with LocalFree.
// NULL when the SID or the list cannot be built.
PACL MergeLocalFullAccess(PACL oldDacl);

// Reads the open file's DACL, merges the LOCAL entry into it and writes it back,
// all through `dumpFile` (borrowed; it needs READ_CONTROL and WRITE_DAC). Has no
// result: on any failure the file keeps the DACL it had.
void GrantDumpFileAccess(HANDLE dumpFile);
