// Creating the dump file in the shared dump folder. Every local user may create
// entries in that folder, so every name in it is treated as hostile: a name may
// already be taken by a planted file or link, or swapped while we work.
#pragma once

#include <windows.h>

#include <string>

// How many taken names a create may run into before the capture gives up. A name
// is only taken between our scan and our create when somebody races us for it;
// a folder where that keeps happening gets no dump rather than an endless loop.
const int MaxDumpCreateAttempts = 16;

// Creates `fileName` as a new, empty file with all access for us and no sharing.
// Nothing that already stands at the name is opened, truncated or followed, a
// dangling link included. INVALID_HANDLE_VALUE when the name is taken or the file
// cannot be created; the last error says which.
HANDLE CreateNewFile(const std::string& fileName);

// How CreateDumpFile creates each candidate: CreateNewFile, or a stand-in in tests.
typedef HANDLE (*CreateNewFileFunction)(const std::string& fileName);

// Whether a failed only-new create means that somebody else holds the name, so
// that the next number may still be free: the name exists (raced, or an entry the
// scan cannot see), or it is a file pending deletion, which refuses every open
// with access denied (an uploader deleting a dump it still holds open) or a
// sharing violation. Any other failure would only repeat itself on the next name.
bool IsTakenNameError(DWORD error);

// Creates the dump file under the first free dump name in `dumpFolder`. When the
// create finds a name taken after all, the next free number is tried, at most
// MaxDumpCreateAttempts times. The new file must lie directly in the directory
// that the folder resolves to; a file that landed anywhere else is deleted again.
// Returns the open handle (all access, no sharing: the caller writes the dump and
// the grant through it, then closes it) and the file's name in *dumpFileName, or
// INVALID_HANDLE_VALUE when no dump file could be made.
HANDLE CreateDumpFile(const std::string& dumpFolder, std::string* dumpFileName,
                      CreateNewFileFunction createNewFile = CreateNewFile);

// Whether the open `file` is the entry `fileName` (a bare name) directly inside
// the directory that `folder` resolves to now. False when the system cannot say.
bool IsFileDirectlyInFolder(HANDLE file, const std::string& folder, const std::string& fileName);
