// A dump as the application's callbacks see it (MAROVENT_CRASH_DUMP): the find
// call's record, and the upload filter's, made from the reader's facts and this
// user's records in one place.
#pragma once

#include "../client/MaroventCrashHandoff.h"
#include "../reader/DumpReader.h"
#include "../reader/UserFiles.h"
#include "UploadRecord.h"

#include <string>
#include <vector>

namespace marovent {

// The record and what its pointers point into: valid while this lives, unmoved.
struct CRASH_DUMP_VIEW {
    MAROVENT_CRASH_DUMP Dump;
    std::vector<MAROVENT_ANNOTATION> Annotations;
    std::vector<MAROVENT_BREADCRUMB> Breadcrumbs;
    std::vector<ATTACHMENT_COPY> Copies;
    std::vector<MAROVENT_ATTACHMENT> Attachments;
    std::string Comment;
};

// MAROVENT_DUMP_CRASH, _REQUESTED or _HANG, by the exception code.
DWORD GetDumpKind(DWORD code);
// Seconds since 1970 (UTC) as a FILETIME.
FILETIME ToFileTime(ULONGLONG unixSeconds);

// Fills `view` from `facts` (its annotations and breadcrumbs as read), what this
// user's upload record says of it, and its attachments and comment in `records`.
// `facts` must outlive the view.
void MakeCrashDumpView(const DUMP_FACTS& facts, const DUMP_UPLOAD& upload, bool seen, const std::wstring& records,
                       CRASH_DUMP_VIEW* view);

}  // namespace marovent
