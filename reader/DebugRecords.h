// The CodeView records that a crash server finds a module's symbols by. Windows'
// dump writer copies each module's record into the dump; Wine's leaves them out.
// A full-memory dump holds the image itself, so the record can be read from the
// image's debug directory there. The dump is outside input: every read stays
// within the module's own image and the file, and a few entries at most are read.
#pragma once

#include "DumpReader.h"

#include <windows.h>

#include <string>
#include <vector>

namespace marovent {

// A CodeView record is a signature, a GUID, an age and the PDB's name: far less.
const DWORD MostCodeViewRecordBytes = 4 * 1024;
// Linkers write one or two debug directory entries (CodeView, and a build id or
// a POGO record); more are read past, never looked at.
const DWORD MostDebugDirectoryEntries = 16;

// The RSDS CodeView record of the image of `module` as the dump's memory holds it
// (read by `read` from `ranges`): found through its PE headers' debug directory,
// every offset within the module's SizeOfImage, the record at most
// MostCodeViewRecordBytes with its name ending within it. False where there is
// none to trust.
bool ReadImageCodeViewRecord(READ_FILE_BYTES read, void* context, const std::vector<MEMORY_RANGE>& ranges,
                             const MINIDUMP_MODULE& module, std::vector<char>* record);

// What a crash server matches symbols by, from an RSDS record: the PDB's file
// name (the record may hold a whole path) and the debug id as Breakpad spells it
// (the GUID, then the age, in upper-case hex). False for any other record.
struct DEBUG_IDENTITY {
    std::string DebugFile;
    std::string DebugId;
};
bool ParseCodeViewRecord(const std::vector<char>& record, DEBUG_IDENTITY* identity);

// The identity of `module` of the dump that `window` reads (whose memory is
// `ranges`): by its record in the dump, or else by the one in its image there.
bool ReadModuleIdentity(FILE_WINDOW* window, const std::vector<MEMORY_RANGE>& ranges, const MINIDUMP_MODULE& module,
                        DEBUG_IDENTITY* identity);

// The identity of the module that holds the exception's address in the dump open
// at `file`: by its record in the dump, or else by the one in its image there.
// False where the dump names no such module or it has no record to trust.
bool ReadCrashedModuleIdentity(HANDLE file, DEBUG_IDENTITY* identity);

}  // namespace marovent
