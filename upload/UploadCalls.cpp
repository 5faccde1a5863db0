// Uploading this application's dumps to the crash server it named: at install in
// the background, or when the application asks. One pass at a time in the
// process, and one per user across processes (a lock file in the user's record
// folder), so no dump is sent twice.

#include "../client/MaroventCrashHandoff.h"

#include "CrashUpload.h"
#include "ReducedDump.h"
#include "UploadCalls.h"
#include "UploadRecord.h"
#include "CrashDumpView.h"
#include "UploadConsent.h"
#include "UploadSwitch.h"
#include "VouchedDumps.h"
#include "../client/Logger.h"
#include "../handoff/AnnotationBlock.h"
#include "../platform/NoExceptions.h"
#include "../reader/AppIdentity.h"
#include "../reader/OwnDumps.h"
#include "../reader/UserFiles.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// What the filter may change of a request: its fields, and its files.
struct MAROVENT_UPLOAD_FIELDS {
    std::vector<marovent::ANNOTATION>* Fields;
    std::vector<marovent::UPLOAD_FILE>* Files;
};

namespace marovent {

namespace {

const wchar_t LockName[] = L"uploads.lock";
// How long a pass waits for another process's pass (of this user) to finish.
const DWORD UploadLockWaitMs = 60 * 1000;
const DWORD UploadLockRetryMs = 100;
const DWORD KnownUploadFlags =
    MAROVENT_UPLOAD_UNCOMPRESSED | MAROVENT_UPLOAD_DEVELOPMENT | MAROVENT_UPLOAD_REQUIRE_CONSENT;

// What MaroventUploadCrashDumps says of a dump it could not get accepted: the
// server refused it for good; the server answered, but not with a report id;
// the daily bound was reached. Where no answer came, the network's own error.
const DWORD RefusedByTheServer = ERROR_INVALID_DATA;
const DWORD NotAcceptedByTheServer = ERROR_BAD_NET_RESP;
const DWORD DailyBoundReached = ERROR_NOT_ENOUGH_QUOTA;

// One line to the application's logger, as printf makes it: queued while the
// pass holds its gate and this user's lock, handed over once it has left them.
void LogUpload(const char* format, ...)
{
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof(line), format, arguments);
    va_end(arguments);
    line[sizeof(line) - 1] = '\0';
    QueueLogLine(line);
}

// What became of one try of dump `number`, for the logger: under the
// development switch the next try is the next pass's, whatever pause the record
// keeps for a release without it; the record counts tries up to its last one.
void LogOutcome(DWORD number, UPLOAD_OUTCOME outcome, const UPLOAD_CAUSE& cause, const UPLOAD_ENTRY& entry,
                ULONGLONG now, bool development)
{
    const unsigned long n = static_cast<unsigned long>(number);
    const bool last = entry.Tries >= MostUploadTries;
    const std::string tries = std::to_string(entry.Tries) + (last ? " or more" : "") + " tries; next " +
                              (development ? "at the next pass"
                               : last      ? "only on request"
                                           : "in " + std::to_string(entry.NextTry > now ? entry.NextTry - now : 0) +
                                            " s");
    const char* next = tries.c_str();
    if (outcome == UploadWasAccepted) {
        LogUpload("upload: dump %lu accepted, report %s", n, entry.ReportId.c_str());
    } else if (outcome == UploadWasRefused) {
        LogUpload("upload: dump %lu refused for good: HTTP %lu", n, static_cast<unsigned long>(cause.Status));
    } else if (cause.Status != 0) {
        LogUpload("upload: dump %lu failed: HTTP %lu without a report id (%s)", n,
                  static_cast<unsigned long>(cause.Status), next);
    } else {
        LogUpload("upload: dump %lu failed: network error %lu (%s)", n, static_cast<unsigned long>(cause.NetworkError),
                  next);
    }
}

DWORD GetUploadFailure(UPLOAD_OUTCOME outcome, const UPLOAD_CAUSE& cause)
{
    return outcome == UploadWasAccepted ? ERROR_SUCCESS
           : outcome == UploadWasRefused ? RefusedByTheServer
           : cause.Status != 0           ? NotAcceptedByTheServer
           : cause.NetworkError != ERROR_SUCCESS ? cause.NetworkError
                                                 : NotAcceptedByTheServer;
}
const char BreadcrumbsFieldName[] = "breadcrumbs";
// The user's words (MaroventSetCrashComment): the name BugSplat's and Socorro's
// servers read them by.
const char CommentsFieldName[] = "comments";
// Each attachment's file part: Backtrace's name; Sentry's minidump endpoint keeps
// any further file part as an attachment, Socorro and Breakpad's simple server
// store named parts.
const char AttachmentFieldPrefix[] = "attachment_";
// What the common servers take in one request (Sentry's minidump endpoint and
// Backtrace's alike: 20 MB); and what a part's header and boundary add, at most.
const size_t MostRequestBytes = 20 << 20;
const size_t MultipartPartBytes = 256;
// What a filter may put in the "breadcrumbs" field: more than the newest hundred
// take as JSON.
const size_t LongestBreadcrumbsField = 64 * 1024;

// The server and its flags, read and written inside `serverGate`.
std::wstring serverUrl;
DWORD serverFlags = 0;
volatile LONG serverGate = 0;
// One pass at a time in the process.
volatile LONG passGate = 0;
UPLOAD_TIMEOUTS uploadTimeouts = DefaultUploadTimeouts;
// For tests: how many passes have ended.
volatile LONG passesDone = 0;
// What the process's passes have accepted in all, and that count as the pass
// under way began: a call that waits for another pass (install's) reports what
// that pass accepted too, never "nothing was due" for a dump it was sending.
volatile LONG acceptedByPasses = 0;
volatile LONG acceptedBeforePass = 0;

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
// a day; longer where the server asked for more (Retry-After), but never more
// than a day.
ULONGLONG GetRetryPause(DWORD tries, ULONGLONG asked)
{
    ULONGLONG pause = 0;
    if (tries >= 2) {
        pause = FirstRetryPauseSeconds;
        for (DWORD i = 2; i < tries && pause < LongestRetryPauseSeconds; ++i) {
            pause *= 2;
        }
    }
    pause = asked > pause ? asked : pause;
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

// What the folder's dump of `facts` is to the pass now.
enum DUMP_CHECK {
    DumpAsWritten,     // vouched for, and its reduced dump is the one the watcher wrote
    DumpNotVouched,    // written before the watcher vouched, or by no watcher of this user
    DumpNotAsWritten,  // vouched for, but rewritten since, or beyond what a reduce can take
    DumpOutOfReach,    // gone, changed since the folder was read, or held by somebody
};

// Opens the dump of `facts` again (it is held only for this), and checks that it
// is the same dump and that the watcher vouched for what it holds now; then
// `reduced` is what goes to the server, reduced through that one handle, and
// `annotations` and `breadcrumbs` what those checked bytes carry.
DUMP_CHECK ReduceVouchedDump(const std::wstring& dumpFolder, const std::wstring& recordFolder,
                             const DUMP_FACTS& facts, std::string* reduced, std::vector<ANNOTATION>* annotations,
                             std::vector<BREADCRUMB>* breadcrumbs)
{
    HANDLE file = OpenDumpEntry(dumpFolder, MakeDumpName(facts.Number), 0);
    DUMP_CHECK check = DumpOutOfReach;
    // The dump is closed once, whatever happens while it is read: out of memory
    // there leaves it out of reach for this pass, and no handle behind.
    CallWithoutExceptions([&]() {
        DUMP_FACTS now;
        if (file == INVALID_HANDLE_VALUE || !ReadDumpFacts(file, &now)) {
            return false;
        }
        now.Number = facts.Number;
        REDUCED_DUMP_FORMAT format = NewestReducedDumpFormat;
        const std::string digest = ReadVouchedDigest(recordFolder, now, &format);
        if (MakeUploadKey(now) != MakeUploadKey(facts)) {
            check = DumpOutOfReach;
        } else if (digest.empty()) {
            check = DumpNotVouched;
        } else {
            // Reduced as the watcher that vouched for it reduced it: byte for byte
            // what it vouched for, or nothing.
            check = MakeReducedDump(file, reduced, format) && DigestBytes(*reduced) == digest ? DumpAsWritten
                                                                                              : DumpNotAsWritten;
            // The fields from the very bytes that were checked, never from the
            // full dump: what the server gets as this user's is what was vouched for.
            if (check == DumpAsWritten && !ReadReducedDumpFields(*reduced, annotations, breadcrumbs)) {
                check = DumpOutOfReach;
            }
        }
        return true;
    }, false);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    return check;
}

bool FindFile(const std::vector<UPLOAD_FILE>& files, const std::string& field)
{
    for (size_t i = 0; i < files.size(); ++i) {
        if (files[i].Field == field) {
            return true;
        }
    }
    return false;
}

// The field of `name` among `fields`; NULL for none.
const ANNOTATION* FindField(const std::vector<ANNOTATION>& fields, const char* name)
{
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].Key == name) {
            return &fields[i];
        }
    }
    return NULL;
}

// The dump's product and version (its "prod" and "ver") also under the names that
// the common servers group by: Breakpad's simple server reads "product" and
// "version", Socorro "ProductName" and "Version", Sentry "sentry[release]" (as
// product@version). A field the application set itself under one of those names
// stays as it set it.
void AddProductFields(std::vector<ANNOTATION>* fields)
{
    const ANNOTATION* product = FindField(*fields, ProductAnnotationKey);
    const ANNOTATION* version = FindField(*fields, VersionAnnotationKey);
    std::vector<ANNOTATION> added;
    const struct {
        const char* Name;
        const ANNOTATION* From;
    } aliases[] = {{"product", product}, {"ProductName", product}, {"version", version}, {"Version", version}};
    for (size_t i = 0; i < sizeof(aliases) / sizeof(aliases[0]); ++i) {
        if (aliases[i].From != NULL && FindField(*fields, aliases[i].Name) == NULL) {
            const ANNOTATION field = {aliases[i].Name, aliases[i].From->Value};
            added.push_back(field);
        }
    }
    if (product != NULL && version != NULL && FindField(*fields, "sentry[release]") == NULL) {
        const ANNOTATION field = {"sentry[release]", product->Value + "@" + version->Value};
        added.push_back(field);
    }
    fields->insert(fields->end(), added.begin(), added.end());
}

// The application's filter, set and read inside its gate.
volatile LONG filterGate = 0;
MAROVENT_UPLOAD_FILTER uploadFilter = NULL;
PVOID uploadFilterContext = NULL;
// The thread slot that marks a thread inside the filter: an upload from there
// would ask the filter again for the same dump, without end. Made with the first
// filter.
volatile LONG filterSlot = static_cast<LONG>(TLS_OUT_OF_INDEXES);

void GetUploadFilter(MAROVENT_UPLOAD_FILTER* filter, PVOID* context)
{
    EnterGate(&filterGate);
    *filter = uploadFilter;
    *context = uploadFilterContext;
    LeaveGate(&filterGate);
}

bool IsInsideUploadFilter()
{
    const DWORD slot = static_cast<DWORD>(filterSlot);
    return slot != TLS_OUT_OF_INDEXES && TlsGetValue(slot) != NULL;
}

// Asks the filter about the dump `sent` (its fields and files as they will go),
// with nothing of the library's held: this pass's gate is left and this user's
// lock let go while it runs, and both taken again after. False where the lock
// could not be had again (the last error says why): the pass ends.
bool AskUploadFilter(MAROVENT_UPLOAD_FILTER filter, PVOID context, const DUMP_FACTS& sent, const DUMP_UPLOAD& upload,
                     const std::wstring& records, std::vector<ANNOTATION>* fields, std::vector<UPLOAD_FILE>* files,
                     HANDLE* lock, DWORD* verdict)
{
    CRASH_DUMP_VIEW view;
    MakeCrashDumpView(sent, upload, false, records, &view);
    MAROVENT_UPLOAD_FIELDS editable = {fields, files};
    CloseHandle(*lock);
    *lock = INVALID_HANDLE_VALUE;
    LeaveGate(&passGate);
    DeliverLogLines();
    TlsSetValue(static_cast<DWORD>(filterSlot), &editable);
    // It must not throw; one of the same module's that does is asked again
    // later, and the thread is its own again for the next upload.
    try {
        *verdict = filter(&view.Dump, &editable, context);
    } catch (...) {
        *verdict = MAROVENT_UPLOAD_LATER;
    }
    TlsSetValue(static_cast<DWORD>(filterSlot), NULL);
    EnterGate(&passGate);
    *lock = TakeUploadLock(records);
    return *lock != INVALID_HANDLE_VALUE;
}

// The attachments that go with the dump of `facts`: each copy the watcher made,
// as long as it still holds what the watcher copied (a copy rewritten since is
// left out, and the dump goes without it), as the file part
// "attachment_<file name>" (a second file of one name "attachment_<name>_2", ...).
// Copies that would not fit beside `reduced` in one request are not even read
// (sixteen of 8 MiB would not fit in a 32-bit process's memory either).
std::vector<UPLOAD_FILE> ReadVouchedAttachments(const std::wstring& records, const DUMP_FACTS& facts,
                                                const std::string& reduced, std::string* leftOut)
{
    std::vector<ATTACHMENT_COPY> copies;
    ReadAttachmentCopies(records, facts, &copies);
    std::vector<UPLOAD_FILE> files;
    size_t bytes = reduced.size();
    for (size_t i = 0; i < copies.size(); ++i) {
        if (copies[i].Copy.empty()) {
            continue;
        }
        UPLOAD_FILE file;
        file.FileName = ToUtf8(copies[i].Name);
        if (bytes + copies[i].Bytes > MostRequestBytes) {
            LogUpload("upload: attachment %s of dump %lu left out: the request would pass %lu MB",
                      file.FileName.c_str(), static_cast<unsigned long>(facts.Number),
                      static_cast<unsigned long>(MostRequestBytes >> 20));
            *leftOut += (leftOut->empty() ? "" : ", ") + file.FileName;
            continue;
        }
        bytes += static_cast<size_t>(copies[i].Bytes);
        if (!ReadSmallFile(copies[i].Copy, LargestAttachmentBytes, &file.Bytes) ||
            file.Bytes.size() != copies[i].Bytes || DigestBytes(file.Bytes) != copies[i].Digest) {
            LogUpload("upload: attachment %s of dump %lu not sent: rewritten since the watcher copied it",
                      file.FileName.c_str(), static_cast<unsigned long>(facts.Number));
            continue;
        }
        file.Field = AttachmentFieldPrefix + file.FileName;
        for (size_t taken = 2; FindFile(files, file.Field); ++taken) {
            file.Field = AttachmentFieldPrefix + file.FileName + "_" + std::to_string(taken);
        }
        files.push_back(file);
    }
    return files;
}

// Keeps a request within what the common servers take (MostRequestBytes, before
// compression, which only makes it smaller): attachments are left out from the
// last attached back, each named in the log and in the field
// "attachments_left_out"; the dump and its fields always go.
void LeaveOutPastTheBound(const std::string& reduced, DWORD number, std::vector<ANNOTATION>* fields,
                          std::vector<UPLOAD_FILE>* files, std::string leftOut)
{
    size_t bytes = reduced.size();
    for (size_t i = 0; i < fields->size(); ++i) {
        bytes += (*fields)[i].Key.size() + (*fields)[i].Value.size() + MultipartPartBytes;
    }
    for (size_t i = 0; i < files->size(); ++i) {
        bytes += (*files)[i].Field.size() + (*files)[i].FileName.size() + (*files)[i].Bytes.size() + MultipartPartBytes;
    }
    while (bytes > MostRequestBytes && !files->empty()) {
        const UPLOAD_FILE& last = files->back();
        bytes -= last.Field.size() + last.FileName.size() + last.Bytes.size() + MultipartPartBytes;
        LogUpload("upload: attachment %s of dump %lu left out: the request would pass %lu MB",
                  last.FileName.c_str(), static_cast<unsigned long>(number),
                  static_cast<unsigned long>(MostRequestBytes >> 20));
        leftOut += (leftOut.empty() ? "" : ", ") + last.FileName;
        files->pop_back();
    }
    if (!leftOut.empty()) {
        const ANNOTATION field = {"attachments_left_out", leftOut};
        fields->push_back(field);
    }
}

// The fields that go with a reduced dump: its annotations, its breadcrumbs as the
// field "breadcrumbs" (the JSON array the tool prints, in place of an annotation
// of that name), the user's words as "comments" (likewise), and the product and
// version under the common servers' names.
std::vector<ANNOTATION> ComposeUploadFields(const std::vector<ANNOTATION>& annotations,
                                            const std::vector<BREADCRUMB>& breadcrumbs, const std::string& comment)
{
    std::vector<ANNOTATION> fields;
    for (size_t i = 0; i < annotations.size(); ++i) {
        if ((breadcrumbs.empty() || annotations[i].Key != BreadcrumbsFieldName) &&
            (comment.empty() || annotations[i].Key != CommentsFieldName)) {
            fields.push_back(annotations[i]);
        }
    }
    if (!breadcrumbs.empty()) {
        const ANNOTATION field = {BreadcrumbsFieldName, FormatBreadcrumbsJson(breadcrumbs)};
        fields.push_back(field);
    }
    if (!comment.empty()) {
        const ANNOTATION field = {CommentsFieldName, comment};
        fields.push_back(field);
    }
    AddProductFields(&fields);
    return fields;
}

// Sends a reduced dump with its fields and files, within the request's bound; how
// the server took it, the report's id when it took it, and the pause it asked for
// when it did not.
UPLOAD_OUTCOME SendReducedDump(const std::string& reduced, std::vector<ANNOTATION>* fields,
                               std::vector<UPLOAD_FILE>* files, const std::string& leftOut, DWORD number,
                               const std::wstring& url, DWORD flags, std::string* reportId, ULONGLONG* retryAfter,
                               UPLOAD_CAUSE* cause)
{
    cause->Status = 0;
    cause->NetworkError = ERROR_NOT_ENOUGH_MEMORY;
    LeaveOutPastTheBound(reduced, number, fields, files, leftOut);
    std::string boundary;
    std::string body = MakeUploadBody(reduced, ToUtf8(MakeDumpName(number)), *fields, &boundary, *files);
    const bool compressed = (flags & MAROVENT_UPLOAD_UNCOMPRESSED) == 0;
    if (compressed) {
        std::string gzipped;
        if (!CompressForUpload(body, &gzipped)) {
            return UploadHasFailed;
        }
        body.swap(gzipped);
    }
    return PostCrashReport(url, &body, boundary, compressed, uploadTimeouts, reportId, retryAfter, cause);
}

// The record's entry for `key`, made (failing, untried) where there is none.
UPLOAD_ENTRY* FindOrAddUploadEntry(UPLOAD_RECORD* record, const std::string& key)
{
    UPLOAD_ENTRY* entry = FindUploadEntry(record, key);
    if (entry == NULL) {
        UPLOAD_ENTRY added = {key, UploadFailing, 0, 0, std::string(), 0, 0};
        record->Entries.push_back(added);
        entry = &record->Entries.back();
    }
    return entry;
}

// Sends what this user's record says is due, newest first; how many the server
// accepted. Holds no dump open but the one it is reducing: while it waits on the
// network, any instance may take, delete or prune.
DWORD SendDueDumps(const std::wstring& recordFolder, const std::wstring& url, DWORD flags, bool onRequest,
                   HANDLE* lock)
{
    const std::wstring dumpFolder = GetDumpFolderPathW();
    std::vector<DUMP_FACTS> dumps;
    const APP_IDENTITY own = GetOwnIdentity();
    if (!ListOwnDumps(dumpFolder, own, &dumps)) {
        return 0;
    }
    DWORD listError = GetLastError();
    std::vector<DWORD> numbers;
    const std::vector<DWORD>* present = ListDumpNumbers(dumpFolder, &numbers) ? &numbers : NULL;
    UPLOAD_RECORD record;
    ReadUploadRecord(recordFolder, &record);
    const std::string application = MakeApplicationKey(own);
    const ULONGLONG now = GetUnixTime();
    const ULONGLONG today = now / SecondsPerDay;
    DWORD accepted = 0;
    // While a team wires up its server: no daily bound, no pauses, no last try.
    const bool development = (flags & MAROVENT_UPLOAD_DEVELOPMENT) != 0;
    // The cause for the newest dump that was due and not accepted; none when every
    // one was (or none was due).
    DWORD failure = ERROR_SUCCESS;
    // An uninstall since the install that started this pass stops it before the
    // next dump; the application's own call goes on.
    // Whether the dump of `key` may go now: due in the record, consent not
    // against it (a revoke from another thread or instance stops the pass before
    // its next dump: read again for each), the day's bound not spent. Asked again
    // after the filter, which runs with nothing held: another pass may have sent
    // it meanwhile. False, and `*stop` where nothing more may go in this pass.
    auto mayGo = [&](size_t i, const std::string& key, bool* stop) {
        const UPLOAD_ENTRY* known = FindUploadEntry(&record, key);
        const bool waiting = !onRequest && !development && (known != NULL &&
                                                            (known->Tries >= MostUploadTries || now < known->NextTry));
        if (known != NULL && ((known->State != UploadFailing && known->State != UploadAwaitingConsent) || waiting)) {
            return false;
        }
        const DWORD consent = ReadUploadConsent(recordFolder, application);
        if (consent == MAROVENT_CONSENT_REVOKED ||
            (consent == MAROVENT_CONSENT_UNKNOWN && (flags & MAROVENT_UPLOAD_REQUIRE_CONSENT) != 0)) {
            const bool revoked = consent == MAROVENT_CONSENT_REVOKED;
            UPLOAD_ENTRY* entry = FindOrAddUploadEntry(&record, key);
            if (entry->State != (revoked ? UploadWithheld : UploadAwaitingConsent)) {
                entry->State = revoked ? UploadWithheld : UploadAwaitingConsent;
                WriteUploadRecord(recordFolder, record, present, today);
            }
            failure = failure == ERROR_SUCCESS ? static_cast<DWORD>(ERROR_CANCELLED) : failure;
            LogUpload(revoked ? "upload: dump %lu withheld for good: the user revoked consent"
                              : "upload: dump %lu waits for the user's consent (MaroventSetUploadConsent)",
                      static_cast<unsigned long>(dumps[i].Number));
            return false;
        }
        if (!development && CountUploads(record, application, today) >= MostUploadsPerDay) {
            failure = failure == ERROR_SUCCESS ? DailyBoundReached : failure;
            LogUpload("upload: the day's %lu uploads are spent: dump %lu and those before it wait "
                      "(while wiring up a server, MAROVENT_UPLOAD_DEVELOPMENT lifts the bound)",
                      static_cast<unsigned long>(MostUploadsPerDay), static_cast<unsigned long>(dumps[i].Number));
            *stop = true;
            return false;
        }
        return true;
    };
    // An uninstall since the install that started this pass stops it before the
    // next dump; the application's own call goes on.
    for (size_t i = 0; i < dumps.size() && (onRequest || !HaveUploadsStopped()); ++i) {
        const std::string key = MakeUploadKey(dumps[i]);
        bool stop = false;
        if (!mayGo(i, key, &stop)) {
            if (stop) {
                break;
            }
            continue;
        }
        std::string reduced;
        std::vector<ANNOTATION> annotations;
        std::vector<BREADCRUMB> breadcrumbs;
        const DUMP_CHECK check =
            ReduceVouchedDump(dumpFolder, recordFolder, dumps[i], &reduced, &annotations, &breadcrumbs);
        if (check == DumpNotAsWritten) {
            // Never sent, and never reduced again: recorded as refused.
            FindOrAddUploadEntry(&record, key)->State = UploadRefused;
            WriteUploadRecord(recordFolder, record, present, today);
            LogUpload("upload: dump %lu not sent: rewritten since the watcher wrote it",
                      static_cast<unsigned long>(dumps[i].Number));
        }
        if (check != DumpAsWritten) {
            continue;
        }
        std::string leftOut;
        std::vector<UPLOAD_FILE> files = ReadVouchedAttachments(recordFolder, dumps[i], reduced, &leftOut);
        std::vector<ANNOTATION> fields =
            ComposeUploadFields(annotations, breadcrumbs, ReadCrashComment(recordFolder, dumps[i]));
        MAROVENT_UPLOAD_FILTER filter = NULL;
        PVOID filterContext = NULL;
        GetUploadFilter(&filter, &filterContext);
        if (filter != NULL) {
            DUMP_FACTS sent = dumps[i];
            sent.Annotations = annotations;
            sent.Breadcrumbs = breadcrumbs;
            const DUMP_UPLOAD upload = ViewDumpUpload(record, true, sent, application);
            DWORD verdict = MAROVENT_UPLOAD_LATER;
            if (!AskUploadFilter(filter, filterContext, sent, upload, recordFolder, &fields, &files, lock, &verdict)) {
                listError = GetLastError();
                LogUpload("upload: this user's upload lock was not had again after the filter (error %lu): "
                          "the rest waits for the next pass", static_cast<unsigned long>(listError));
                break;
            }
            ReadUploadRecord(recordFolder, &record);
            if (!mayGo(i, key, &stop)) {
                if (stop) {
                    break;
                }
                continue;
            }
            if (verdict == MAROVENT_UPLOAD_DROP) {
                FindOrAddUploadEntry(&record, key)->State = UploadWithheld;
                WriteUploadRecord(recordFolder, record, present, today);
                LogUpload("upload: dump %lu withheld for good: the application's filter dropped it",
                          static_cast<unsigned long>(dumps[i].Number));
                continue;
            }
            if (verdict != MAROVENT_UPLOAD_SEND) {
                LogUpload("upload: dump %lu not sent now: the application's filter asked for later",
                          static_cast<unsigned long>(dumps[i].Number));
                continue;
            }
        }
        // A request given up on at its bound still holds its server: nothing more
        // is sent meanwhile, and nothing counted. The next pass goes on.
        if (IsRequestUnderWay()) {
            listError = ERROR_BUSY;
            LogUpload("upload: a request given up at its bound still holds the server: nothing more now");
            break;
        }
        // Counted before it is sent, and kept: a try that never ends, or a
        // process that ends during it, still counts.
        AddUpload(&record, application, today);
        WriteUploadRecord(recordFolder, record, present, today);
        std::string reportId;
        ULONGLONG retryAfter = 0;
        UPLOAD_CAUSE cause;
        const UPLOAD_OUTCOME outcome = SendReducedDump(reduced, &fields, &files, leftOut, dumps[i].Number, url, flags,
                                                       &reportId, &retryAfter, &cause);
        if (outcome != UploadWasAccepted && failure == ERROR_SUCCESS) {
            failure = GetUploadFailure(outcome, cause);
        }
        UPLOAD_ENTRY* entry = FindOrAddUploadEntry(&record, key);
        entry->State = outcome == UploadWasAccepted  ? UploadAccepted
                       : outcome == UploadWasRefused ? UploadRefused
                                                     : UploadFailing;
        entry->ReportId = reportId;
        entry->LastStatus = outcome == UploadWasAccepted ? 0 : cause.Status;
        entry->LastError = outcome == UploadWasAccepted || cause.Status != 0 ? 0 : cause.NetworkError;
        if (outcome == UploadHasFailed) {
            entry->Tries = entry->Tries < MostUploadTries ? entry->Tries + 1 : MostUploadTries;
            entry->NextTry = now + GetRetryPause(entry->Tries, retryAfter);
        }
        accepted += outcome == UploadWasAccepted ? 1 : 0;
        WriteUploadRecord(recordFolder, record, present, today);
        LogOutcome(dumps[i].Number, outcome, cause, *entry, now, development);
    }
    SetLastError(listError != ERROR_SUCCESS ? listError : failure);
    return accepted;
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

bool VouchForOwnDump(DWORD number, REDUCED_DUMP_FORMAT format)
{
    HANDLE dump = OpenOwnDump(number, 0);
    const bool vouched = dump != INVALID_HANDLE_VALUE && VouchForDump(dump, number, format);
    if (dump != INVALID_HANDLE_VALUE) {
        CloseHandle(dump);
    }
    return vouched;
}

bool ReduceOwnDump(DWORD number, REDUCED_DUMP_FORMAT format, const wchar_t* destination)
{
    HANDLE dump = OpenOwnDump(number, 0);
    std::string reduced;
    const bool made = dump != INVALID_HANDLE_VALUE && MakeReducedDump(dump, &reduced, format);
    if (dump != INVALID_HANDLE_VALUE) {
        CloseHandle(dump);
    }
    return made && WriteNewFile(destination, reduced);
}

DWORD RunUploadPass(bool onRequest)
{
    if (IsInsideUploadFilter()) {
        SetLastError(ERROR_BUSY);  // the filter's own pass is under way on this thread
        return 0;
    }
    std::wstring url;
    EnterGate(&serverGate);
    // Copied inside the gate, which must be left whatever happens.
    const bool copied = CallWithoutExceptions([&url]() { url = serverUrl; return true; }, false);
    const DWORD flags = serverFlags;
    LeaveGate(&serverGate);
    if (!copied) {
        return 0;
    }
    if (url.empty()) {
        LogUpload("upload: no server named (MaroventSetUploadServer): nothing sent");
        DeliverLogLines();
        SetLastError(ERROR_NOT_READY);
        return 0;
    }
    // Read before the gate: a pass under way now is one this call waits for.
    const LONG acceptedBefore = passGate != 0 ? acceptedBeforePass : acceptedByPasses;
    EnterGate(&passGate);
    acceptedBeforePass = acceptedByPasses;
    // Nothing inside the gate may throw: out of memory here leaves no folder, and
    // the gate is left all the same.
    std::wstring folder;
    const bool named = CallWithoutExceptions([&folder]() { folder = GetUploadRecordFolder(); return true; }, false);
    HANDLE lock = INVALID_HANDLE_VALUE;
    bool ran = false;
    DWORD accepted = 0;
    DWORD error = ERROR_SUCCESS;
    if (!named) {
        error = ERROR_NOT_ENOUGH_MEMORY;
    } else if (folder.empty() ||
               (!CreateDirectoryW(folder.c_str(), NULL) && GetLastError() != ERROR_ALREADY_EXISTS)) {
        error = ERROR_PATH_NOT_FOUND;
    } else if ((lock = CallWithoutExceptions([&folder]() { return TakeUploadLock(folder); }, INVALID_HANDLE_VALUE)) ==
               INVALID_HANDLE_VALUE) {
        error = GetLastError();
    } else {
        // Out of memory anywhere in the pass ends the pass, never the application.
        ran = true;
        accepted = CallWithoutExceptions([&]() { return SendDueDumps(folder, url, flags, onRequest, &lock); },
                                         static_cast<DWORD>(0));
        error = GetLastError();
    }
    if (lock != INVALID_HANDLE_VALUE) {
        CloseHandle(lock);
    }
    if (!ran) {
        LogUpload("upload: the pass did not run: error %lu", static_cast<unsigned long>(error));
    }
    InterlockedExchangeAdd(&acceptedByPasses, static_cast<LONG>(accepted));
    if (onRequest) {
        accepted = static_cast<DWORD>(acceptedByPasses - acceptedBefore);
    }
    LeaveGate(&passGate);
    InterlockedIncrement(&passesDone);
    // The pass's lines, with nothing of the library's held: a logger may upload,
    // or wait for a thread that does.
    DeliverLogLines();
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
    // Copied before the gate is entered: nothing inside it may throw.
    std::wstring named;
    if (url != NULL && !CallWithoutExceptions([&]() { named = url; return true; }, false)) {
        return FALSE;
    }
    if ((url != NULL && !IsUploadUrl(named)) || (flags & ~KnownUploadFlags) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        LogCallFailure("MaroventSetUploadServer");
        return FALSE;
    }
    EnterGate(&serverGate);
    serverUrl.swap(named);
    serverFlags = flags;
    LeaveGate(&serverGate);
    // Only an application that names a server links the uploads in: install reaches
    // them through these.
    uploadAtInstall = url != NULL ? UploadQuietly : NULL;
    return TRUE;
}

BOOL WINAPI MaroventSetUploadFilter(MAROVENT_UPLOAD_FILTER filter, PVOID context)
{
    if (filter != NULL && static_cast<DWORD>(filterSlot) == TLS_OUT_OF_INDEXES) {
        const DWORD slot = TlsAlloc();
        if (slot == TLS_OUT_OF_INDEXES) {
            LogCallFailure("MaroventSetUploadFilter");
            return FALSE;
        }
        if (InterlockedCompareExchange(&filterSlot, static_cast<LONG>(slot), static_cast<LONG>(TLS_OUT_OF_INDEXES)) !=
            static_cast<LONG>(TLS_OUT_OF_INDEXES)) {
            TlsFree(slot);  // another thread made it first
        }
    }
    EnterGate(&filterGate);
    uploadFilter = filter;
    uploadFilterContext = context;
    LeaveGate(&filterGate);
    return TRUE;
}

BOOL WINAPI MaroventSetUploadField(MAROVENT_UPLOAD_FIELDS* fields, LPCSTR name, LPCSTR value)
{
    const BOOL set = CallWithoutExceptions([&]() -> BOOL {
        if (fields == NULL || name == NULL || name[0] == '\0') {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const std::string field = name;
        if (field == "upload_file_minidump") {
            SetLastError(ERROR_ACCESS_DENIED);  // the dump goes as the watcher vouched for it
            return FALSE;
        }
        if (field.compare(0, sizeof(AttachmentFieldPrefix) - 1, AttachmentFieldPrefix) == 0) {
            if (value != NULL) {
                SetLastError(ERROR_INVALID_PARAMETER);  // removed only: a copy's bytes are the watcher's
                return FALSE;
            }
            std::vector<UPLOAD_FILE>& files = *fields->Files;
            for (size_t i = 0; i < files.size(); ++i) {
                if (files[i].Field == field) {
                    files.erase(files.begin() + static_cast<std::ptrdiff_t>(i));
                    return TRUE;
                }
            }
            return TRUE;
        }
        const size_t longest = field == BreadcrumbsFieldName ? LongestBreadcrumbsField
                               : field == CommentsFieldName  ? static_cast<size_t>(LongestCrashComment)
                                                             : static_cast<size_t>(LongestAnnotationValue);
        if (field.size() > LongestAnnotationKey || (value != NULL && strlen(value) > longest)) {
            SetLastError(ERROR_BUFFER_OVERFLOW);
            return FALSE;
        }
        std::vector<ANNOTATION>& list = *fields->Fields;
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].Key == field) {
                if (value == NULL) {
                    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
                } else {
                    list[i].Value = value;
                }
                return TRUE;
            }
        }
        if (value != NULL) {
            const ANNOTATION added = {field, value};
            list.push_back(added);
        }
        return TRUE;
    }, FALSE);
    if (!set) {
        LogCallFailure("MaroventSetUploadField");
    }
    return set;
}

BOOL WINAPI MaroventSetUploadConsent(DWORD consent)
{
    if (consent != MAROVENT_CONSENT_UNKNOWN && consent != MAROVENT_CONSENT_GIVEN &&
        consent != MAROVENT_CONSENT_REVOKED) {
        SetLastError(ERROR_INVALID_PARAMETER);
        LogCallFailure("MaroventSetUploadConsent");
        return FALSE;
    }
    const BOOL set = CallWithoutExceptions([consent]() -> BOOL {
        const APP_IDENTITY own = GetOwnIdentity();
        return WriteUploadConsent(own.Records, MakeApplicationKey(own), consent) ? TRUE : FALSE;
    }, FALSE);
    if (!set) {
        LogCallFailure("MaroventSetUploadConsent");
    }
    return set;
}

DWORD WINAPI MaroventGetUploadConsent(void)
{
    return CallWithoutExceptions([]() -> DWORD {
        const APP_IDENTITY own = GetOwnIdentity();
        return ReadUploadConsent(own.Records, MakeApplicationKey(own));
    }, static_cast<DWORD>(MAROVENT_CONSENT_UNKNOWN));
}

DWORD WINAPI MaroventUploadCrashDumps(void)
{
    return RunUploadPass(true);
}

BOOL WINAPI MaroventReduceCrashDump(DWORD number, LPCWSTR destinationPath)
{
    HANDLE dump = INVALID_HANDLE_VALUE;
    bool written = false;
    DWORD error = ERROR_INVALID_PARAMETER;
    if (destinationPath != NULL && (dump = OpenOwnDump(number, 0)) == INVALID_HANDLE_VALUE) {
        error = GetLastError();
    } else if (dump != INVALID_HANDLE_VALUE) {
        std::string reduced;
        const bool made = CallWithoutExceptions([&]() { return MakeReducedDump(dump, &reduced); }, false);
        written = made && WriteNewFile(destinationPath, reduced);
        error = made ? GetLastError() : ERROR_INVALID_DATA;
        CloseHandle(dump);
    }
    SetLastError(written ? ERROR_SUCCESS : error);
    if (!written) {
        LogCallFailure("MaroventReduceCrashDump");
    }
    return written ? TRUE : FALSE;
}
