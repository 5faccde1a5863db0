// This application's own dumps in the shared folder, and the new files it copies
// them to: opened and created only through the checks of the folder's reader.
#pragma once

#include <windows.h>

#include "AppIdentity.h"
#include "DumpReader.h"

#include <string>
#include <vector>

namespace marovent {

// This process's executable, as a dump of it names it.
std::wstring GetOwnImagePath();
// Keeps of `dumps` (as OpenDumps opened them) the dumps of the application `own`
// (GetOwnIdentity), in their order, and closes the others.
void KeepOwnDumps(const APP_IDENTITY& own, std::vector<OPEN_DUMP>* dumps);
// The facts of the complete dumps of `own` in `folder`, newest first, as
// ListDumps lists them. False when the folder cannot be read.
bool ListOwnDumps(const std::wstring& folder, const APP_IDENTITY& own, std::vector<DUMP_FACTS>* dumps);
// Opens dump `number` of this application, checked as the walk checks it, with
// `extraAccess`. INVALID_HANDLE_VALUE, with the last error set, otherwise.
HANDLE OpenOwnDump(DWORD number, DWORD extraAccess);
// Creates `path` new for writing (and deleting, should the write fail), never
// through a link: with FILE_FLAG_OPEN_REPARSE_POINT a link at the name is itself
// what stands there, and CREATE_NEW refuses it.
HANDLE CreateNewFile(LPCWSTR path);
// Writes `bytes` to `path`, created new as CreateNewFile creates it, and flushes
// it. False, with the file gone again and the last error set, when any of it fails.
bool WriteNewFile(LPCWSTR path, const std::string& bytes);

}  // namespace marovent
