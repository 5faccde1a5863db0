// The application's view of a dump.

#include "CrashDumpView.h"

namespace marovent {

namespace {

// Seconds between 1601 (FILETIME) and 1970 (a dump header's time stamp).
const ULONGLONG UnixEpochIn100ns = 11644473600ULL * 10000000ULL;
const ULONGLONG HundredNsPerSecond = 10000000ULL;

}  // namespace

// Any code other than the two named here counts as a crash, so a further code of the library's own
// would need its own case.
DWORD GetDumpKind(DWORD code)
{
    return code == MAROVENT_EXCEPTION_REQUESTED ? MAROVENT_DUMP_REQUESTED
           : code == MAROVENT_EXCEPTION_HANG    ? MAROVENT_DUMP_HANG
                                                : MAROVENT_DUMP_CRASH;
}

FILETIME ToFileTime(ULONGLONG unixSeconds)
{
    // The sum is in FILETIME's 100 ns ticks and needs all 64 bits; the casts below then split it.
    // For 0 seconds it is 116444736000000000 (0x019DB1DED53E8000), which gives low 0xD53E8000 and
    // high 0x019DB1DE.
    const ULONGLONG time = UnixEpochIn100ns + unixSeconds * HundredNsPerSecond;
    FILETIME converted;
    converted.dwLowDateTime = static_cast<DWORD>(time);
    converted.dwHighDateTime = static_cast<DWORD>(time >> 32);
    return converted;
}

void MakeCrashDumpView(const DUMP_FACTS& facts, const DUMP_UPLOAD& upload, bool seen, const std::wstring& records,
                       CRASH_DUMP_VIEW* view)
{
    // Each array gets its final size before it is filled, and its address is taken only at the
    // end: a later resize could move the elements and leave the record pointing at freed memory.
    // The text itself is borrowed from the facts, not copied.
    view->Annotations.resize(facts.Annotations.size());
    for (size_t a = 0; a < view->Annotations.size(); ++a) {
        view->Annotations[a].Key = facts.Annotations[a].Key.c_str();
        view->Annotations[a].Value = facts.Annotations[a].Value.c_str();
    }
    view->Breadcrumbs.resize(facts.Breadcrumbs.size());
    for (size_t b = 0; b < view->Breadcrumbs.size(); ++b) {
        const BREADCRUMB& breadcrumb = facts.Breadcrumbs[b];
        // A breadcrumb's time is split as it stands, without ToFileTime: it is taken to be in
        // FILETIME ticks already, unlike the dump's own time stamp.
        view->Breadcrumbs[b].Time.dwLowDateTime = static_cast<DWORD>(breadcrumb.Time);
        view->Breadcrumbs[b].Time.dwHighDateTime = static_cast<DWORD>(breadcrumb.Time >> 32);
        view->Breadcrumbs[b].ThreadId = breadcrumb.ThreadId;
        view->Breadcrumbs[b].Category = breadcrumb.Category.c_str();
        view->Breadcrumbs[b].Message = breadcrumb.Message.c_str();
    }
    // The copies come first and stay in the view, because the attachments below point into their
    // strings.
    ReadAttachmentCopies(records, facts, &view->Copies);
    view->Attachments.resize(view->Copies.size());
    for (size_t c = 0; c < view->Copies.size(); ++c) {
        view->Attachments[c].Name = view->Copies[c].Name.c_str();
        view->Attachments[c].Source = view->Copies[c].Source.c_str();
        view->Attachments[c].Copy = view->Copies[c].Copy.c_str();
        view->Attachments[c].Bytes = view->Copies[c].Bytes;
        view->Attachments[c].Error = view->Copies[c].Error;
    }
    view->Comment = ReadCrashComment(records, facts);
    MAROVENT_CRASH_DUMP& dump = view->Dump;
    dump.Number = facts.Number;
    dump.Path = facts.Path.c_str();
    dump.Size = facts.Size;
    dump.Written = ToFileTime(facts.TimeDateStamp);
    dump.ProcessId = facts.ProcessId;
    dump.ThreadId = facts.ThreadId;
    dump.ExceptionCode = facts.ExceptionCode;
    dump.ExceptionAddress = facts.ExceptionAddress;
    dump.Module = facts.Module.c_str();
    dump.ModuleOffset = facts.ModuleOffset;
    dump.Kind = GetDumpKind(facts.ExceptionCode);
    dump.AnnotationCount = static_cast<DWORD>(view->Annotations.size());
    // An empty vector has no first element to take the address of, so a count of 0 goes with NULL;
    // breadcrumbs and attachments follow the same rule.
    dump.Annotations = view->Annotations.empty() ? NULL : &view->Annotations[0];
    // This points into the upload record's own string, so that record must outlive the view just
    // as the facts must.
    dump.UploadId = upload.ReportId.c_str();
    dump.UploadState = upload.State;
    dump.UploadTries = upload.Tries;
    const FILETIME never = {0, 0};
    // A next try of 0 means none is set and stays an all-zero FILETIME; converted, it would read
    // as the start of 1970.
    dump.UploadNextTry = upload.NextTry != 0 ? ToFileTime(upload.NextTry) : never;
    dump.Seen = seen ? TRUE : FALSE;
    dump.UploadStatus = upload.LastStatus;
    dump.UploadError = upload.LastError;
    dump.BreadcrumbCount = static_cast<DWORD>(view->Breadcrumbs.size());
    dump.Breadcrumbs = view->Breadcrumbs.empty() ? NULL : &view->Breadcrumbs[0];
    dump.AttachmentCount = static_cast<DWORD>(view->Attachments.size());
    dump.Attachments = view->Attachments.empty() ? NULL : &view->Attachments[0];
    dump.Comment = view->Comment.c_str();
}

}  // namespace marovent
