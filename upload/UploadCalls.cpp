// Uploading this application's dumps to the crash server it named: at install in
// the background, or when the application asks. One pass at a time in the
// process, and one per user across processes (a lock file in the user's record
// folder), so no dump is sent twice.

#include "../client/MaroventCrashHandoff.h"

#include "CrashUpload.h"
#include "ReducedDump.h"
#include "UploadRecord.h"
#include "../client/HandoffInternal.h"

#include <string>
#include <vector>

namespace marovent {

namespace {

const wchar_t LockName[] = L"uploads.lock";
// How long a pass waits for another process's pass (of this user) to finish.
const DWORD UploadLockWaitMs = 60 * 1000;
const DWORD UploadLockRetryMs = 100;
const DWORD KnownUploadFlags = MAROVENT_UPLOAD_UNCOMPRESSED;

// The server and its flags, read and written inside `serverGate`.
std::wstring serverUrl;
DWORD serverFlags = 0;
volatile LONG serverGate = 0;
// One pass at a time in the process.
volatile LONG passGate = 0;
UPLOAD_TIMEOUTS uploadTimeouts = DefaultUploadTimeouts;
// For tests: how many passes have ended.
volatile LONG passesDone = 0;

void EnterGate(volatile LONG* gate)
{
    while (InterlockedCompareExchange(gate, 1, 0) != 0) {
        Sleep(1);
    }
}

void LeaveGate(volatile LONG* gate)
{
    InterlockedExchange(gate, 0);
}

// The pause before the next try of a dump that has failed `tries` times: none
// after the first (the next start tries again), then doubling from an hour up to
// a day.
ULONGLONG GetRetryPause(DWORD tries)
{
    ULONGLONG pause = 0;
    if (tries >= 2) {
        pause = FirstRetryPauseSeconds;
        for (DWORD i = 2; i < tries && pause < LongestRetryPauseSeconds; ++i) {
            pause *= 2;
        }
    }
    return pause < LongestRetryPauseSeconds ? pause : LongestRetryPauseSeconds;
}

// This user's lock on uploading: the file opened with no sharing. Waits while
// another process holds it, within a bound.
HANDLE TakeUploadLock(const std::wstring& folder)
{
    const std::wstring path = folder + L"\\" + LockName;
    const DWORD started = GetTickCount();
    for (;;) {
        HANDLE lock = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
        if (lock != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION ||
            GetTickCount() - started >= UploadLockWaitMs) {
            return lock;
        }
        Sleep(UploadLockRetryMs);
    }
}

// Sends one dump's reduced dump with its annotations; how the server took it,
// and the report's id when it took it.
UPLOAD_OUTCOME UploadDump(const OPEN_DUMP& dump, const std::wstring& url, DWORD flags, std::string* reportId)
{
    std::string reduced;
    if (!MakeReducedDump(dump.File, &reduced)) {
        return UploadWasRefused;  // nothing a server could take
    }
    std::vector<ANNOTATION> annotations;
    ReadDumpAnnotations(dump.File, &annotations);
    std::string boundary;
    std::string body = MakeUploadBody(reduced, ToUtf8(MakeDumpName(dump.Facts.Number)), annotations, &boundary);
    const bool compressed = (flags & MAROVENT_UPLOAD_UNCOMPRESSED) == 0;
    if (compressed) {
        std::string gzipped;
        if (!CompressForUpload(body, &gzipped)) {
            return UploadHasFailed;
        }
        body.swap(gzipped);
    }
    return PostCrashReport(url, body, boundary, compressed, uploadTimeouts, reportId);
}

}  // namespace

void SetUploadTimeouts(DWORD eachStepMs)
{
    const UPLOAD_TIMEOUTS timeouts = {eachStepMs, eachStepMs, eachStepMs, eachStepMs, 3 * eachStepMs};
    uploadTimeouts = timeouts;
}

LONG GetUploadPassesDone()
{
    return passesDone;
}

DWORD RunUploadPass(bool onRequest)
{
    EnterGate(&serverGate);
    const std::wstring url = serverUrl;
    const DWORD flags = serverFlags;
    LeaveGate(&serverGate);
    if (url.empty()) {
        SetLastError(ERROR_NOT_READY);
        return 0;
    }
    EnterGate(&passGate);
    const std::wstring folder = GetUploadRecordFolder();
    HANDLE lock = INVALID_HANDLE_VALUE;
    std::vector<OPEN_DUMP> dumps;
    DWORD accepted = 0;
    DWORD error = ERROR_SUCCESS;
    if (folder.empty() || (!CreateDirectoryW(folder.c_str(), NULL) && GetLastError() != ERROR_ALREADY_EXISTS)) {
        error = ERROR_PATH_NOT_FOUND;
    } else if ((lock = TakeUploadLock(folder)) == INVALID_HANDLE_VALUE) {
        error = GetLastError();
    } else if (!OpenDumps(GetDumpFolderPathW(), 0, &dumps, NULL)) {
        error = GetLastError();
    } else {
        UPLOAD_RECORD record;
        ReadUploadRecord(folder, &record);
        std::vector<std::string> present;
        for (size_t i = 0; i < dumps.size(); ++i) {
            present.push_back(MakeUploadKey(dumps[i].Facts));
        }
        const std::wstring own = GetOwnImagePath();
        const std::string image = ToUtf8(own);
        const ULONGLONG now = GetUnixTime();
        const ULONGLONG today = now / (24 * 60 * 60);
        // Newest first, as the folder's reader orders them.
        // An uninstall since the install that started this pass stops it before
        // the next dump; the application's own call goes on.
        for (size_t i = 0; i < dumps.size() && (onRequest || !HaveUploadsStopped()); ++i) {
            if (!IsSamePath(dumps[i].Facts.ProcessImage, own)) {
                continue;
            }
            UPLOAD_ENTRY* entry = FindUploadEntry(&record, present[i]);
            if (entry != NULL && (entry->State != UploadFailing ||
                                  (!onRequest && (entry->Tries >= MostUploadTries || now < entry->NextTry)))) {
                continue;
            }
            if (CountUploads(record, image, today) >= MostUploadsPerDay) {
                break;
            }
            // Counted before it is sent, and kept: a try that never ends, or a
            // process that ends during it, still counts.
            AddUpload(&record, image, today);
            WriteUploadRecord(folder, record, present, today);
            std::string reportId;
            const UPLOAD_OUTCOME outcome = UploadDump(dumps[i], url, flags, &reportId);
            if (entry == NULL) {
                UPLOAD_ENTRY added = {present[i], UploadFailing, 0, 0, std::string()};
                record.Entries.push_back(added);
                entry = &record.Entries.back();
            }
            entry->State = outcome == UploadWasAccepted  ? UploadAccepted
                           : outcome == UploadWasRefused ? UploadRefused
                                                         : UploadFailing;
            entry->ReportId = reportId;
            if (outcome == UploadHasFailed) {
                entry->Tries = entry->Tries < MostUploadTries ? entry->Tries + 1 : MostUploadTries;
                entry->NextTry = now + GetRetryPause(entry->Tries);
            }
            accepted += outcome == UploadWasAccepted ? 1 : 0;
            WriteUploadRecord(folder, record, present, today);
        }
    }
    CloseDumps(&dumps);
    if (lock != INVALID_HANDLE_VALUE) {
        CloseHandle(lock);
    }
    LeaveGate(&passGate);
    InterlockedIncrement(&passesDone);
    SetLastError(error);
    return accepted;
}

namespace {

void UploadQuietly()
{
    RunUploadPass(false);
}

}  // namespace

}  // namespace marovent

using namespace marovent;

BOOL WINAPI MaroventSetUploadServer(LPCWSTR url, DWORD flags)
{
    if ((url != NULL && !IsUploadUrl(url)) || (flags & ~KnownUploadFlags) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    EnterGate(&serverGate);
    serverUrl = url != NULL ? url : L"";
    serverFlags = flags;
    LeaveGate(&serverGate);
    // Only an application that names a server links the uploads in: install reaches
    // them through these.
    uploadAtInstall = url != NULL ? UploadQuietly : NULL;
    return TRUE;
}

DWORD WINAPI MaroventUploadCrashDumps(void)
{
    return RunUploadPass(true);
}
