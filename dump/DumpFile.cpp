#include "DumpFile.h"

#include "DumpNaming.h"
#include "../platform/SystemFunction.h"

#include <climits>

namespace {

typedef DWORD(WINAPI* GetFinalPathNameByHandleAFunction)(HANDLE, LPSTR, DWORD, DWORD);
typedef BOOL(WINAPI* SetFileInformationByHandleFunction)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);

// Long enough for any final path the watcher accepts: the folder comes from a
// MAX_PATH join, and the system's form adds only a "\\?\" or "\\?\UNC\" prefix.
const DWORD FinalPathBufferSize = 2 * MAX_PATH;

// Both calls arrived with Vista. Where the first is missing (XP) the system cannot
// say where a handle's file lies, so a folder that is itself a reparse point (a
// junction or link, the way into the object namespace) is refused instead.
GetFinalPathNameByHandleAFunction FindGetFinalPathNameByHandleA()
{
    return FindSystemFunction<GetFinalPathNameByHandleAFunction>("kernel32.dll", "GetFinalPathNameByHandleA");
}

// The forms in which the system is asked for a handle's path, best first. Some file
// systems cannot give a normalized name, and a volume mounted without a drive letter
// has no DOS path; the first form in which both the folder and the file have a path
// decides, so that the two are always compared in the same form.
const DWORD FinalPathForms[] = {
    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS,
    FILE_NAME_OPENED | VOLUME_NAME_DOS,
    FILE_NAME_NORMALIZED | VOLUME_NAME_GUID,
    FILE_NAME_NORMALIZED | VOLUME_NAME_NT,
};

// The path of what `handle` refers to, as the system resolved it; empty on failure.
std::string GetFinalPath(GetFinalPathNameByHandleAFunction getFinalPath, HANDLE handle, DWORD form)
{
    char buffer[FinalPathBufferSize];
    const DWORD length = getFinalPath(handle, buffer, FinalPathBufferSize, form);
    if (length == 0 || length >= FinalPathBufferSize) {
        return std::string();
    }
    return std::string(buffer, length);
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
    return CreateFileA(fileName.c_str(), GENERIC_ALL, 0, NULL, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
}

bool IsFileDirectlyInFolder(HANDLE file, const std::string& folder, const std::string& fileName)
{
    GetFinalPathNameByHandleAFunction getFinalPath = FindGetFinalPathNameByHandleA();
    HANDLE folderHandle = INVALID_HANDLE_VALUE;
    bool inFolder = false;

    if (getFinalPath != NULL) {
        // Backup semantics: the only way to get a handle to a directory.
        folderHandle = CreateFileA(folder.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, NULL);
    }
    bool decided = false;
    for (size_t i = 0; folderHandle != INVALID_HANDLE_VALUE && !decided && i < ARRAYSIZE(FinalPathForms); ++i) {
        const std::string folderPath = GetFinalPath(getFinalPath, folderHandle, FinalPathForms[i]);
        const std::string filePath = GetFinalPath(getFinalPath, file, FinalPathForms[i]);
        decided = !folderPath.empty() && !filePath.empty();
        // Both paths come from the same call in the same form, so the file's must be
        // the folder's plus one component. Compared without regard to case, as the
        // file system names them.
        inFolder = decided && lstrcmpiA((folderPath + "\\" + fileName).c_str(), filePath.c_str()) == 0;
    }

    if (folderHandle != INVALID_HANDLE_VALUE) {
        CloseHandle(folderHandle);
    }
    return inFolder;
}

HANDLE CreateDumpFile(const std::string& dumpFolder, std::string* dumpFileName)
{
    const bool canTellWhereAFileLies = FindGetFinalPathNameByHandleA() != NULL;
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
        file = CreateNewFile(candidate);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            // Taken after all (raced, or an entry the scan cannot see, such as a
            // dangling link under Wine): go on after it. Any other failure would
            // only repeat itself.
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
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
