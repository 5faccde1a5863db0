// Asking the system where an open handle's file lies, as it resolved every link
// and mount on the way, and whether that is directly in a given folder. The call
// arrived with Vista and is looked up by the caller. Internal linkage throughout: the watcher and the client library both
// use it, and the library defines no name for the linker that is not the product's.
#pragma once

#include "SystemFunction.h"

#include <windows.h>

#include <string>

typedef DWORD(WINAPI* GetFinalPathNameByHandleWFunction)(HANDLE, LPWSTR, DWORD, DWORD);
typedef int(WINAPI* CompareStringOrdinalFunction)(LPCWSTR, int, LPCWSTR, int, BOOL);

// The forms in which the system is asked for a handle's path, best first. Some file
// systems cannot give a normalized name, and a volume mounted without a drive letter
// has no DOS path; the first form in which both the folder and the file have a path
// decides, so that the two are always compared in the same form.
static const DWORD FinalPathForms[] = {
    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS,
    FILE_NAME_OPENED | VOLUME_NAME_DOS,
    FILE_NAME_NORMALIZED | VOLUME_NAME_GUID,
    FILE_NAME_NORMALIZED | VOLUME_NAME_NT,
};

// The longest path the system can name: a wide path is limited by its 16-bit byte
// count, not by MAX_PATH. A longer answer is a misbehaving system, not a path.
static const DWORD LongestFinalPath = 32767;

// The path of what `handle` refers to, as the system resolved it; empty on failure.
static inline std::wstring GetFinalPath(GetFinalPathNameByHandleWFunction getFinalPath, HANDLE handle, DWORD form)
{
    std::wstring path(MAX_PATH, L'\0');
    DWORD length = getFinalPath(handle, &path[0], static_cast<DWORD>(path.size()), form);
    if (length >= path.size() && length <= LongestFinalPath + 1) {
        // Too small: the answer is the size needed, terminator included.
        path.resize(length);
        length = getFinalPath(handle, &path[0], static_cast<DWORD>(path.size()), form);
    }
    if (length == 0 || length >= path.size()) {
        return std::wstring();
    }
    path.resize(length);
    return path;
}

static inline bool IsSameNameOrdinal(CompareStringOrdinalFunction compare, const wchar_t* a, size_t aLength,
                                     const wchar_t* b, size_t bLength)
{
    return compare(a, static_cast<int>(aLength), b, static_cast<int>(bLength), TRUE) == CSTR_EQUAL;
}

// Whether `filePath` is `folderPath` plus the one component `fileName`, on two
// final paths that the system gave in the same form. A folder at a volume's root
// ends in a separator ("\\?\M:\"), any other does not; both are accepted. Compared
// ordinally without regard to case, as the file system compares names, and never
// through the ANSI code page, where every character it cannot spell turns into the
// same '?'. False where the system cannot compare so (before Vista).
static inline bool IsFinalPathDirectlyInFolder(const std::wstring& filePath, const std::wstring& folderPath,
                                               const std::wstring& fileName)
{
    CompareStringOrdinalFunction compare =
        FindSystemFunction<CompareStringOrdinalFunction>("kernel32.dll", "CompareStringOrdinal");
    const size_t separator = filePath.find_last_of(L'\\');
    if (compare == NULL || separator == std::wstring::npos || fileName.empty() || folderPath.empty()) {
        return false;
    }
    // The file's parent is everything before its last separator; the folder loses
    // the separator that a volume root's path ends in, and only that one.
    size_t folderLength = folderPath.size();
    if (folderPath[folderLength - 1] == L'\\') {
        --folderLength;
    }
    return separator == folderLength &&
           IsSameNameOrdinal(compare, filePath.c_str(), separator, folderPath.c_str(), folderLength) &&
           IsSameNameOrdinal(compare, filePath.c_str() + separator + 1, filePath.size() - separator - 1,
                             fileName.c_str(), fileName.size());
}

// Whether the open `file` is the entry `fileName` directly in the open directory
// `folder`, both asked of the system in the first form in which it gives a path
// for each, so that the two are always compared in the same form. Borrows both
// handles.
static inline bool IsHandleDirectlyInFolder(GetFinalPathNameByHandleWFunction getFinalPath, HANDLE file,
                                            HANDLE folder, const std::wstring& fileName)
{
    for (size_t i = 0; i < sizeof(FinalPathForms) / sizeof(FinalPathForms[0]); ++i) {
        const std::wstring folderPath = GetFinalPath(getFinalPath, folder, FinalPathForms[i]);
        const std::wstring filePath = GetFinalPath(getFinalPath, file, FinalPathForms[i]);
        if (!folderPath.empty() && !filePath.empty()) {
            return IsFinalPathDirectlyInFolder(filePath, folderPath, fileName);
        }
    }
    return false;
}
