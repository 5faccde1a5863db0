// The application's own dumps in the shared folder: finding, taking and deleting
// them, each through the checks of the folder's reader, and the find record's
// upload state from this user's upload record.

#include "../client/MaroventCrashHandoff.h"

#include "DumpFolderCalls.h"
#include "../client/Logger.h"
#include "../platform/NoExceptions.h"
#include "../reader/AppIdentity.h"
#include "../reader/DumpReader.h"
#include "../reader/OwnDumps.h"
#include "../reader/UserFiles.h"
#include "../reader/UserRecords.h"
#include "../upload/CrashDumpView.h"
#include "../upload/UploadRecord.h"
#include "../upload/VouchedDumps.h"

#include <cstring>
#include <string>
#include <vector>

namespace marovent {

namespace {

// How much of a dump is copied at a time.
const DWORD CopyChunkBytes = 1 << 20;

// This process's retention, for the prune at install and on request, read and
// written only inside its gate: both bounds change together, and a prune
// deletes by the bounds in force when it decides.
volatile DUMP_RETENTION retention = {MAROVENT_DEFAULT_KEPT_DUMPS, MAROVENT_DEFAULT_KEPT_BYTES};
volatile LONG retentionGate = 0;
// For tests: a pause between reading the folder and deciding what goes.
DWORD prunePauseMs = 0;

// Copies all of `source` into `destination`, from the start.
bool CopyOpenFile(HANDLE source, HANDLE destination)
{
    LARGE_INTEGER start;
    start.QuadPart = 0;
    if (!SetFilePointerEx(source, start, NULL, FILE_BEGIN)) {
        return false;
    }
    std::vector<char> chunk(CopyChunkBytes);
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(source, &chunk[0], CopyChunkBytes, &read, NULL)) {
            return false;
        }
        if (read == 0) {
            return FlushFileBuffers(destination) != FALSE;
        }
        DWORD written = 0;
        if (!WriteFile(destination, &chunk[0], read, &written, NULL) || written != read) {
            return false;
        }
    }
}

// The folder where this user's record keeps which crash dumps a start of their
// application was told of (MaroventDidLastRunCrash): a file per dump, named by its
// key, made new by the one call that reports it.
std::wstring GetSeenFolder()
{
    const std::wstring records = GetUploadRecordFolder();
    return records.empty() ? std::wstring() : records + L"\\seen";
}

std::wstring GetSeenPath(const std::wstring& folder, const DUMP_FACTS& facts)
{
    const std::string key = MakeUploadKey(facts);
    return folder + L"\\" + std::wstring(key.begin(), key.end()) + L".seen";
}

bool IsDumpSeen(const std::wstring& folder, const DUMP_FACTS& facts)
{
    return !folder.empty() && GetFileAttributesW(GetSeenPath(folder, facts).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Claims the report of the dump: true for the one call that made its file (two
// starts at once report a crash once).
bool ClaimDumpSeen(const std::wstring& folder, const DUMP_FACTS& facts)
{
    HANDLE file = CreateFileW(GetSeenPath(folder, facts).c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(file);
    return true;
}

// The files that this user's records keep of dumps gone from the folder: the
// watcher's marks and its copies of their attachments (a log's bytes), and the
// user's comments.
void ForgetGoneDumpRecords()
{
    const std::wstring records = GetUploadRecordFolder();
    if (!records.empty()) {
        ForgetGoneDumpFiles(GetMarkFolder(records), GetDumpFolderPathW(), std::vector<PRESENT_DUMP>());
    }
}

}  // namespace


void SetPrunePause(DWORD pauseMs)
{
    prunePauseMs = pauseMs;
}

DWORD PruneOwnDumps()
{
    std::vector<OPEN_DUMP> dumps;
    OpenDumps(GetDumpFolderPathW(), DELETE, &dumps, NULL);
    // Out of memory while telling this application's dumps from the others'
    // closes every handle all the same.
    if (!CallWithoutExceptions([&dumps]() { KeepOwnDumps(GetOwnIdentity(), &dumps); return true; }, false)) {
        CloseDumps(&dumps);
        return 0;
    }
    if (prunePauseMs != 0) {
        Sleep(prunePauseMs);
    }
    const DWORD pruned = PruneOpenDumps(&dumps, &retention, &retentionGate);
    if (pruned != 0) {
        ForgetGoneDumpRecords();
    }
    return pruned;
}

bool IsPruningOn()
{
    return retention.MostDumps != 0 || retention.MostBytes != 0;
}

}  // namespace marovent

using namespace marovent;

DWORD WINAPI MaroventFindCrashDumps(MAROVENT_CRASH_DUMP_CALLBACK callback, PVOID context)
{
    // Closed whatever happens: an exception (no memory) leaves no handle open.
    std::vector<OPEN_DUMP> dumps;
    const DWORD found = CallWithoutExceptions([&]() -> DWORD {
        if (callback == NULL) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if (!OpenDumps(GetDumpFolderPathW(), 0, &dumps, NULL)) {
            return 0;
        }
        const APP_IDENTITY own = GetOwnIdentity();
        KeepOwnDumps(own, &dumps);
        const std::string application = MakeApplicationKey(own);
        // The report ids of the dumps the crash server accepted.
        UPLOAD_RECORD uploads;
        const std::wstring recordFolder = GetUploadRecordFolder();
        ReadUploadRecord(recordFolder, &uploads);
        const std::wstring seenFolder = GetSeenFolder();
        DWORD reported = 0;
        for (size_t i = 0; i < dumps.size(); ++i) {
            DUMP_FACTS& facts = dumps[i].Facts;
            // Read through the handle that was checked, as the facts were.
            ReadDumpAnnotations(dumps[i].File, &facts.Annotations);
            ReadDumpBreadcrumbs(dumps[i].File, &facts.Breadcrumbs);
            const DUMP_UPLOAD upload = ViewDumpUpload(uploads, IsDumpVouched(recordFolder, facts), facts, application);
            CRASH_DUMP_VIEW view;
            MakeCrashDumpView(facts, upload, IsDumpSeen(seenFolder, facts), recordFolder, &view);
            ++reported;
            if (!callback(&view.Dump, context)) {
                break;
            }
        }
        SetLastError(ERROR_SUCCESS);
        return reported;
    }, 0u);
    const DWORD error = GetLastError();
    CloseDumps(&dumps);
    SetLastError(error);
    // No folder yet is no failure: no dump was ever written.
    if (found == 0 && error != ERROR_SUCCESS && error != ERROR_PATH_NOT_FOUND) {
        LogCallFailure("MaroventFindCrashDumps");
    }
    return found;
}

BOOL WINAPI MaroventTakeCrashDump(DWORD number, LPCWSTR destinationPath)
{
    // Released once, whatever happens inside: out of memory part-way leaves no
    // copy behind and no handle open on the dump.
    HANDLE dump = INVALID_HANDLE_VALUE;
    HANDLE copy = INVALID_HANDLE_VALUE;
    bool taken = false;
    const bool ran = CallWithoutExceptions([&]() {
        if (destinationPath == NULL) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return true;  // ran, and failed: the cause is set (false would say out of memory)
        }
        dump = OpenOwnDump(number, DELETE);
        if (dump != INVALID_HANDLE_VALUE) {
            copy = CreateNewFile(destinationPath);
        }
        taken = copy != INVALID_HANDLE_VALUE && CopyOpenFile(dump, copy) && DeleteThroughHandle(dump);
        return true;
    }, false);
    DWORD error = ran ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
    if (copy != INVALID_HANDLE_VALUE) {
        if (!taken) {
            DeleteThroughHandle(copy);  // nothing changed in either place
        }
        CloseHandle(copy);
    }
    if (dump != INVALID_HANDLE_VALUE) {
        CloseHandle(dump);
    }
    SetLastError(taken ? ERROR_SUCCESS : error);
    if (!taken) {
        LogCallFailure("MaroventTakeCrashDump");
    }
    return taken ? TRUE : FALSE;
}

BOOL WINAPI MaroventDeleteCrashDump(DWORD number)
{
    const BOOL deleted = CallWithoutExceptions([&]() -> BOOL {
        HANDLE dump = OpenOwnDump(number, DELETE);
        if (dump == INVALID_HANDLE_VALUE) {
            return FALSE;
        }
        const bool gone = DeleteThroughHandle(dump);
        const DWORD error = GetLastError();
        CloseHandle(dump);
        if (gone) {
            ForgetGoneDumpRecords();
        }
        SetLastError(error);
        return gone ? TRUE : FALSE;
    }, FALSE);
    if (!deleted) {
        LogCallFailure("MaroventDeleteCrashDump");
    }
    return deleted;
}

BOOL WINAPI MaroventSetDumpRetention(DWORD maxDumps, ULONGLONG maxBytes)
{
    while (InterlockedCompareExchange(&retentionGate, 1, 0) != 0) {
        Sleep(1);
    }
    retention.MostDumps = maxDumps;
    retention.MostBytes = maxBytes;
    InterlockedExchange(&retentionGate, 0);
    return TRUE;
}

DWORD WINAPI MaroventPruneCrashDumps(void)
{
    return CallWithoutExceptions([&]() -> DWORD {
        return PruneOwnDumps();
    }, 0u);
}

BOOL WINAPI MaroventDidLastRunCrash(DWORD* number)
{
    if (number != NULL) {
        *number = 0;
    }
    std::vector<OPEN_DUMP> dumps;
    DWORD newest = 0;
    const bool read = CallWithoutExceptions([&]() {
        const std::wstring dumpFolder = GetDumpFolderPathW();
        if (!OpenDumps(dumpFolder, 0, &dumps, NULL)) {
            return false;
        }
        const std::wstring folder = GetSeenFolder();
        if (folder.empty()) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return false;
        }
        CreateDirectoryW(GetUploadRecordFolder().c_str(), NULL);
        CreateDirectoryW(folder.c_str(), NULL);
        // What was seen of dumps gone, or of a number used again since.
        std::vector<PRESENT_DUMP> present;
        for (size_t i = 0; i < dumps.size(); ++i) {
            const PRESENT_DUMP dump = {dumps[i].Facts.Number, MakeUploadKey(dumps[i].Facts)};
            present.push_back(dump);
        }
        ForgetGoneDumpFiles(folder, dumpFolder, present);
        const APP_IDENTITY own = GetOwnIdentity();
        KeepOwnDumps(own, &dumps);
        // Newest first: the first claimed is the one to name; every crash dump of
        // this application there is claimed, so the next call answers no. Only a
        // crash that this user's watcher vouched for, under the key it vouched
        // by: a dump another user wrote or rewrote (a header time moved, a new
        // key at every start) is no crash of this user's last run.
        for (size_t i = 0; i < dumps.size(); ++i) {
            const DUMP_FACTS& facts = dumps[i].Facts;
            if (GetDumpKind(facts.ExceptionCode) == MAROVENT_DUMP_CRASH && IsDumpVouched(own.Records, facts) &&
                ClaimDumpSeen(folder, facts) && newest == 0) {
                newest = facts.Number;
            }
        }
        SetLastError(ERROR_SUCCESS);
        return true;
    }, false);
    const DWORD error = GetLastError();
    CloseDumps(&dumps);
    if (number != NULL) {
        *number = newest;
    }
    SetLastError(error);
    if (!read && error != ERROR_PATH_NOT_FOUND) {
        LogCallFailure("MaroventDidLastRunCrash");
    }
    return read && newest != 0 ? TRUE : FALSE;
}

BOOL WINAPI MaroventSetCrashComment(DWORD number, LPCSTR text)
{
    const size_t length = text != NULL ? strnlen(text, LongestCrashComment + 1) : 0;
    if (length > LongestCrashComment) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        LogCallFailure("MaroventSetCrashComment");
        return FALSE;
    }
    if (length != 0 &&
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(length), NULL, 0) == 0) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        LogCallFailure("MaroventSetCrashComment");
        return FALSE;
    }
    HANDLE dump = INVALID_HANDLE_VALUE;
    const BOOL set = CallWithoutExceptions([&]() -> BOOL {
        dump = OpenOwnDump(number, 0);
        DUMP_FACTS facts;
        if (dump == INVALID_HANDLE_VALUE) {
            return FALSE;
        }
        if (!ReadDumpFacts(dump, &facts)) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        facts.Number = number;
        const std::wstring records = GetUploadRecordFolder();
        UPLOAD_RECORD uploads;
        ReadUploadRecord(records, &uploads);
        const APP_IDENTITY own = GetOwnIdentity();
        if (ViewDumpUpload(uploads, IsDumpVouched(records, facts), facts, MakeApplicationKey(own)).State ==
            MAROVENT_UPLOAD_ACCEPTED) {
            SetLastError(ERROR_ALREADY_EXISTS);  // sent: the server has the report without them
            return FALSE;
        }
        const std::wstring path = GetMarkPath(records, facts, CommentSuffix);
        if (length == 0) {
            return DeleteFileW(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND ? TRUE : FALSE;
        }
        CreateDirectoryW(records.c_str(), NULL);
        CreateDirectoryW(GetMarkFolder(records).c_str(), NULL);
        if (!WriteWholeFile(path, std::string(text, length))) {
            const DWORD error = GetLastError();
            DeleteFileW(path.c_str());  // no comment cut short
            SetLastError(error);
            return FALSE;
        }
        return TRUE;
    }, FALSE);
    const DWORD error = GetLastError();
    if (dump != INVALID_HANDLE_VALUE) {
        CloseHandle(dump);
    }
    SetLastError(set ? ERROR_SUCCESS : error);
    if (!set) {
        LogCallFailure("MaroventSetCrashComment");
    }
    return set;
}
