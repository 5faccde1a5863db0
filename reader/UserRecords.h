// This user's own records, kept in the user's local application-data folder:
// never in the shared dump folder, which every local user writes. A dump is known
// there by a key made of what its header and exception stream record (number,
// time, process, thread, code, size), so a number used again later is another
// dump. The watcher marks each dump it writes there with the application it saw
// it write: the one thing about a dump's owner that no other user can change.
#pragma once

#include "DumpReader.h"

#include <windows.h>

#include <string>
#include <vector>

namespace marovent {

// The folder of this user's records; empty when the system cannot say.
std::wstring GetUploadRecordFolder();
// A dump's key in the records.
std::string MakeUploadKey(const DUMP_FACTS& facts);

// The folder of the watcher's marks in the records folder `records`, and the
// path of dump `facts`'s mark of one kind (`suffix`) there.
std::wstring GetMarkFolder(const std::wstring& records);
std::wstring GetMarkPath(const std::wstring& records, const DUMP_FACTS& facts, const wchar_t* suffix);
// The kind of mark that names the dump's application, as the watcher read it
// from the dump it had just written (MakeApplicationKey).
extern const wchar_t ApplicationMarkSuffix[];
// The application key that the watcher marked the dump of `facts` with; empty
// where it marked none (a dump of no watcher of this user's, or of an earlier
// release's, which marked no application).
std::string ReadMarkedApplication(const std::wstring& records, const DUMP_FACTS& facts);

// A dump number that is there, and the key of the dump that holds it now.
struct PRESENT_DUMP {
    DWORD Number;
    std::string Key;
};
// Deletes the files of `folder` that a dump's key names ("KEY.<kind>") and whose
// dump is gone from `dumpFolder`: its number names no file there, or it names one
// of `present` under another key (a number used again is another dump). A
// number that is there but not in `present` (a dump being written, taken, or
// held by another instance) keeps its files. They never outgrow the folder.
void ForgetGoneDumpFiles(const std::wstring& folder, const std::wstring& dumpFolder,
                         const std::vector<PRESENT_DUMP>& present);

std::string ToUtf8(const std::wstring& text);

}  // namespace marovent
