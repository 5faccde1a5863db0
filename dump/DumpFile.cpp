#include "DumpFile.h"

#include "../platform/Ownership.h"

#include "DumpNaming.h"
#include "../platform/FinalPath.h"
#include "../platform/SystemFunction.h"

#include <climits>

namespace {

typedef BOOL(WINAPI* SetFileInformationByHandleFunction)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);

// These calls arrived with Vista. Where the first is missing (XP) the system cannot
// say where a handle's file lies, so a folder that is itself a reparse point (a
// junction or link, the way into the object namespace) is refused instead. Paths
// are asked for in their wide form: a folder reached through a link or a mounted
// volume may be longer than MAX_PATH, and may hold characters that the ANSI code
// page cannot spell.
GetFinalPathNameByHandleWFunction FindGetFinalPathNameByHandleW()
{
    return FindSystemFunction<GetFinalPathNameByHandleWFunction>("kernel32.dll", "GetFinalPathNameByHandleW");
}

// The bare name `fileName` in the ANSI code page that the watcher's names are made
// in, as a wide string; empty when it cannot be converted.
std::wstring WidenName(const std::string& fileName)
{
    const int length = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, fileName.c_str(),
                                           static_cast<int>(fileName.size()), NULL, 0);
    if (length <= 0) {
        return std::wstring();
    }
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, fileName.c_str(), static_cast<int>(fileName.size()), &wide[0],
                        length);
    return wide;
}

bool IsReparsePoint(const std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Deletes the file behind `file` through that handle, never by name: the name may
// lead somewhere else by now. The handle needs DELETE access (ours has GENERIC_ALL).
void DeleteOpenFile(HANDLE file)
{
    SetFileInformationByHandleFunction setInformation =
        FindSystemFunction<SetFileInformationByHandleFunction>("kernel32.dll", "SetFileInformationByHandle");
    if (setInformation != NULL) {
        FILE_DISPOSITION_INFO disposition;
        disposition.DeleteFile = TRUE;
        setInformation(file, FileDispositionInfo, &disposition, sizeof(disposition));
    }
}

}  // namespace

HANDLE CreateNewFile(const std::string& fileName)
{
    // CREATE_NEW never opens or truncates what is there, and with
    // FILE_FLAG_OPEN_REPARSE_POINT a link at the name is itself "what is there":
    // without it Windows follows a dangling link and creates the file at its target.
    //
    // The file is made this user's own: the application that reads its dumps back
    // takes only files owned by its user's SID. Left to the system, an elevated
    // watcher's file would belong to the Administrators group, as every other
    // administrator's elevated processes' do. Where the owner cannot be named the
    // system's default stands: the dump matters more. Where that default is the
    // user already (every token but an elevated administrator's), the file is
    // created exactly as without a word on its owner.
    OWNED_SECURITY security;
    const bool nameOwner = MakeUserOwnedSecurity(&security) &&
                           !EqualSid(security.Owners.DefaultOwnerSid, security.Owners.UserSid);
    return CreateFileA(fileName.c_str(), GENERIC_ALL, 0, nameOwner ? &security.Attributes : NULL, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
}

bool IsTakenNameError(DWORD error)
{
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED ||
           error == ERROR_SHARING_VIOLATION;
}

bool IsFileDirectlyInFolder(HANDLE file, const std::string& folder, const std::string& fileName)
{
    GetFinalPathNameByHandleWFunction getFinalPath = FindGetFinalPathNameByHandleW();
    HANDLE folderHandle = INVALID_HANDLE_VALUE;
    bool inFolder = false;

    if (getFinalPath != NULL) {
        // Backup semantics: the only way to get a handle to a directory.
        folderHandle = CreateFileA(folder.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, NULL);
    }
    if (folderHandle != INVALID_HANDLE_VALUE) {
        inFolder = IsHandleDirectlyInFolder(getFinalPath, file, folderHandle, WidenName(fileName));
        CloseHandle(folderHandle);
    }
    return inFolder;
}

HANDLE CreateDumpFile(const std::string& dumpFolder, std::string* dumpFileName, CreateNewFileFunction createNewFile)
{
    const bool canTellWhereAFileLies = FindGetFinalPathNameByHandleW() != NULL;
    if (!canTellWhereAFileLies && IsReparsePoint(dumpFolder)) {
        return INVALID_HANDLE_VALUE;
    }

    HANDLE file = INVALID_HANDLE_VALUE;
    int number = 1;
    for (int attempt = 0; attempt < MaxDumpCreateAttempts && file == INVALID_HANDLE_VALUE; ++attempt) {
        const std::string candidate = FindFreeDumpFileNameFrom(dumpFolder, &number);
        if (candidate.empty()) {
            break;
        }
        file = createNewFile(candidate);
        if (file == INVALID_HANDLE_VALUE) {
            // Taken after all (raced, an entry the scan cannot see such as a dangling
            // link under Wine, or a file pending deletion): go on after it.
            if (!IsTakenNameError(GetLastError())) {
                break;
            }
            if (number == INT_MAX) {
                break;
            }
            ++number;
            continue;
        }
        if (canTellWhereAFileLies &&
            !IsFileDirectlyInFolder(file, dumpFolder, candidate.substr(candidate.find_last_of('\\') + 1))) {
            // The name led out of the folder: through a junction into the object
            // namespace, or a folder swapped under us. Undo the create; no dump.
            DeleteOpenFile(file);
            CloseHandle(file);
            file = INVALID_HANDLE_VALUE;
            break;
        }
        *dumpFileName = candidate;
    }
    return file;
}
