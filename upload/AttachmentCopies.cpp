// Copying a dump's attachments. Each file is read on a thread of its own: opening
// a file on a share that does not answer blocks in the system for as long as the
// network's own timeouts (tens of seconds), so the watcher waits for all of them
// together, once, and leaves behind any that is still waiting; the process ends
// moments later and takes it along.

#include "AttachmentCopies.h"

#include "VouchedDumps.h"
#include "../platform/NoExceptions.h"
#include "../reader/UserFiles.h"
#include "../reader/UserRecords.h"

#include <cstdio>

namespace marovent {

namespace {

// One file's read, shared with its thread: the thread's to fill until it ends,
// and never freed where it outlives the wait (the watcher is about to exit).
struct FILE_READ {
    std::wstring Path;
    DWORD MaxBytes;
    std::string Bytes;
    DWORD Error;
};

// The newest MaxBytes of the file: opened for reading only, sharing everything,
// so that the application goes on writing, renaming or deleting it meanwhile.
DWORD WINAPI ReadNewestBytes(void* context)
{
    FILE_READ* read = static_cast<FILE_READ*>(context);
    read->Error = CallWithoutExceptions([read]() -> DWORD {
        HANDLE file = CreateFileW(read->Path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, NULL);
        if (file == INVALID_HANDLE_VALUE) {
            return GetLastError();
        }
        DWORD error = ERROR_SUCCESS;
        LARGE_INTEGER size;
        if (!GetFileSizeEx(file, &size)) {
            error = GetLastError();
        } else {
            const LONGLONG from = size.QuadPart > read->MaxBytes ? size.QuadPart - read->MaxBytes : 0;
            LARGE_INTEGER start;
            start.QuadPart = from;
            read->Bytes.resize(static_cast<size_t>(size.QuadPart - from));
            DWORD got = 0;
            if (!SetFilePointerEx(file, start, NULL, FILE_BEGIN) ||
                (!read->Bytes.empty() &&
                 !ReadFile(file, &read->Bytes[0], static_cast<DWORD>(read->Bytes.size()), &got, NULL))) {
                error = GetLastError();
                got = 0;
            }
            // A file cut short meanwhile: what was there.
            read->Bytes.resize(got);
        }
        CloseHandle(file);
        return error;
    }, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    return 0;
}

}  // namespace

bool ReadAttachmentOrders(HANDLE dump, DWORD number, DUMP_ATTACHMENTS* attachments)
{
    attachments->Orders.clear();
    if (!ReadDumpFacts(dump, &attachments->Facts) || !ReadDumpAttachments(dump, &attachments->Orders)) {
        return false;
    }
    attachments->Facts.Number = number;
    return !attachments->Orders.empty();
}

bool CopyDumpAttachments(const DUMP_ATTACHMENTS& attachments, DWORD boundMs)
{
    const std::wstring records = GetUploadRecordFolder();
    if (records.empty() || attachments.Orders.empty()) {
        return false;
    }
    std::vector<FILE_READ*> reads;
    std::vector<HANDLE> threads;
    for (size_t i = 0; i < attachments.Orders.size() && i < MAXIMUM_WAIT_OBJECTS; ++i) {
        FILE_READ* read = new FILE_READ;
        read->Path = attachments.Orders[i].Path;
        read->MaxBytes = attachments.Orders[i].MaxBytes;
        read->Error = WAIT_TIMEOUT;
        HANDLE thread = CreateThread(NULL, 0, ReadNewestBytes, read, 0, NULL);
        if (thread == NULL) {
            read->Error = GetLastError();
        }
        reads.push_back(read);
        threads.push_back(thread);
    }
    std::vector<HANDLE> running;
    for (size_t i = 0; i < threads.size(); ++i) {
        if (threads[i] != NULL) {
            running.push_back(threads[i]);
        }
    }
    if (!running.empty()) {
        WaitForMultipleObjects(static_cast<DWORD>(running.size()), &running[0], TRUE, boundMs);
    }
    CreateDirectoryW(records.c_str(), NULL);
    CreateDirectoryW(GetMarkFolder(records).c_str(), NULL);
    // Each copy first, the list last: a list names only copies that are whole.
    std::string list;
    for (size_t i = 0; i < reads.size(); ++i) {
        const bool ended = threads[i] != NULL && WaitForSingleObject(threads[i], 0) == WAIT_OBJECT_0;
        DWORD error = ended ? reads[i]->Error : threads[i] != NULL ? static_cast<DWORD>(WAIT_TIMEOUT) : reads[i]->Error;
        std::string digest;
        if (error == ERROR_SUCCESS) {
            digest = DigestBytes(reads[i]->Bytes);
            if (digest.empty() || !WriteWholeFile(GetAttachmentCopyPath(records, attachments.Facts,
                                                                        static_cast<DWORD>(i)),
                                                  reads[i]->Bytes)) {
                error = digest.empty() ? ERROR_INVALID_FUNCTION : GetLastError();
                digest.clear();
            }
        }
        char line[96];
        snprintf(line, sizeof(line), "%lu\t%lu\t%s\t%lu\t", static_cast<unsigned long>(i),
                 static_cast<unsigned long>(digest.empty() ? 0 : reads[i]->Bytes.size()),
                 digest.empty() ? "-" : digest.c_str(), static_cast<unsigned long>(digest.empty() ? error : 0));
        list += line + ToUtf8(reads[i]->Path) + "\n";
        if (ended) {
            delete reads[i];
        }
        if (threads[i] != NULL) {
            CloseHandle(threads[i]);
        }
    }
    return WriteWholeFile(GetMarkPath(records, attachments.Facts, AttachmentListSuffix), list);
}

}  // namespace marovent
