// The watcher's part in a dump's attachments: once the dump is written, it copies
// each attached file's newest bytes into the crashed user's own records folder and
// lists each copy with its digest, as it vouches for the dump: only a copy that
// still has that digest is ever sent. Never into the shared dump folder: a log may
// hold what only this user may read.
#pragma once

#include "../client/MaroventCrashHandoff.h"
#include "../reader/DumpReader.h"

#include <windows.h>

#include <string>
#include <vector>

namespace marovent {

// How long the watcher spends on all of a dump's attachments at most: a file on a
// share that does not answer is left not copied (WAIT_TIMEOUT) when it passes.
const DWORD AttachmentCopyBoundMs = MAROVENT_ATTACHMENT_COPY_MS;

// What a dump asks for: its key's facts, and the files it had attached.
struct DUMP_ATTACHMENTS {
    DUMP_FACTS Facts;
    std::vector<ATTACHMENT_ORDER> Orders;
};

// Reads, from the dump the watcher has just written (`number` in its name) and
// still holds, which files to copy. False where it asks for none.
bool ReadAttachmentOrders(HANDLE dump, DWORD number, DUMP_ATTACHMENTS* attachments);

// Copies each file's newest bytes into this user's records folder, beside the
// dump's marks, within AttachmentCopyBoundMs for all of them, and lists what it
// copied, and why it did not. False where no list could be written.
bool CopyDumpAttachments(const DUMP_ATTACHMENTS& attachments, DWORD boundMs = AttachmentCopyBoundMs);

}  // namespace marovent
