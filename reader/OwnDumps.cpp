// This application's own dumps in the shared folder, and the new files it copies
// them to.

#include "OwnDumps.h"

#include "AppIdentity.h"
#include "DumpReader.h"
#include "../platform/NoExceptions.h"

#include <string>
#include <utility>
#include <vector>

namespace marovent {

std::wstring GetOwnImagePath()
{
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(NULL, &path[0], static_cast<DWORD>(path.size()));
    path.resize(length < path.size() ? length : 0);
    return path;
}

void KeepOwnDumps(const APP_IDENTITY& own, std::vector<OPEN_DUMP>* dumps)
{
    // Decided before any handle is closed: out of memory while deciding leaves
    // every dump as it was, for the caller to close.
    std::vector<char> owned(dumps->size());
    for (size_t i = 0; i < dumps->size(); ++i) {
        owned[i] = IsApplicationDump((*dumps)[i].Facts, own) ? 1 : 0;
    }
    size_t kept = 0;
    for (size_t i = 0; i < dumps->size(); ++i) {
        if (owned[i]) {
            std::swap((*dumps)[kept++], (*dumps)[i]);
        } else {
            CloseHandle((*dumps)[i].File);
        }
    }
    dumps->resize(kept);
}

bool ListOwnDumps(const std::wstring& folder, const APP_IDENTITY& own, std::vector<DUMP_FACTS>* dumps)
{
    std::vector<OPEN_DUMP> open;
    const bool listed = OpenDumps(folder, 0, &open, NULL);
    const DWORD error = GetLastError();
    dumps->clear();
    // Out of memory part-way leaves no handle open.
    CallWithoutExceptions([&]() {
        KeepOwnDumps(own, &open);
        for (size_t i = 0; i < open.size(); ++i) {
            dumps->push_back(open[i].Facts);
        }
        return true;
    }, false);
    CloseDumps(&open);
    SetLastError(error);
    return listed;
}

HANDLE OpenOwnDump(DWORD number, DWORD extraAccess)
{
    const std::wstring folder = GetDumpFolderPathW();
    if (folder.empty() || number == 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE file = OpenDumpEntry(folder, MakeDumpName(number), extraAccess);
    DUMP_FACTS facts;
    // Out of memory while the facts are read closes the handle before it goes on.
    const bool own = file != INVALID_HANDLE_VALUE &&
                     CallWithoutExceptions([&]() {
                         return ReadDumpFacts(file, &facts) && IsApplicationDump(facts, GetOwnIdentity());
                     }, false);
    if (file != INVALID_HANDLE_VALUE && !own) {
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
        SetLastError(ERROR_INVALID_DATA);
    }
    return file;
}

HANDLE CreateNewFile(LPCWSTR path)
{
    return CreateFileW(path, GENERIC_WRITE | DELETE, 0, NULL, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
}

bool WriteNewFile(LPCWSTR path, const std::string& bytes)
{
    HANDLE file = CreateNewFile(path);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const bool whole = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, NULL) &&
                       written == bytes.size() && FlushFileBuffers(file);
    const DWORD error = GetLastError();
    if (!whole) {
        DeleteThroughHandle(file);  // nothing left behind
    }
    CloseHandle(file);
    SetLastError(whole ? ERROR_SUCCESS : error);
    return whole;
}

}  // namespace marovent
