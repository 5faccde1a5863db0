// Which application a dump belongs to. An application is known by its
// executable's full path, and, where its version resource names a product, also
// by its executable's file name with that product name: the same application
// installed into another folder (a versioned install folder, an update) still
// finds its dumps, while two applications that share a file name stay apart by
// their products. The product of a dump is read from the version resource of its
// executable's image in the dump's memory by the watcher as it writes the dump,
// and kept in this user's records beside its other marks: a dump is this
// application's by its product name only where this user's watcher marked it so.
// Two programs that share both file name and product name are one application.
#pragma once

#include "DumpReader.h"

#include <windows.h>

#include <string>

namespace marovent {

// A version resource is one block of at most 64 KiB (its length is a WORD).
const DWORD MostVersionBlockBytes = 0xFFFF;
// Resource types, names and languages read past in one resource directory: the
// standard types are fewer than thirty.
const DWORD MostResourceEntries = 256;

struct APP_IDENTITY {
    std::wstring Image;     // the executable's full path
    std::wstring FileName;  // its last part
    std::wstring Product;   // its version resource's ProductName; empty for none
    std::wstring Version;   // its ProductVersion (this process's own only); empty for none
    std::wstring Records;   // this user's records folder, where the watcher's marks are
};

// This process's identity.
APP_IDENTITY GetOwnIdentity();
// Whether the dump of `facts` is of the application `own`: the same executable
// path, or the same file name and a mark of this user's watcher that names the
// same application (MakeApplicationKey).
bool IsApplicationDump(const DUMP_FACTS& facts, const APP_IDENTITY& own);
// The name that this user's upload record counts the application's uploads by:
// the full path for an application without a product name, as before there were
// product names, so its old counts still hold.
std::string MakeApplicationKey(const APP_IDENTITY& identity);

// The identity of the application that the dump open at `file` says it is of,
// read from the dump's own bytes: to be trusted only by the watcher, from the
// dump it has just written and still holds alone.
APP_IDENTITY ReadDumpIdentity(HANDLE file, const DUMP_FACTS& facts);

// The ProductName of the version resource of the dump's executable (its first
// module), read within its image there. False where it has none to trust.
bool ReadDumpProduct(HANDLE file, std::wstring* product);
// The string `name` of the first string table of a version block that has it,
// every length checked against the block. False where there is none.
bool FindVersionString(const BYTE* block, DWORD bytes, const wchar_t* name, std::wstring* value);

}  // namespace marovent
