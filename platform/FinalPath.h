// Asking the system where an open handle's file lies, as it resolved every link
// and mount on the way. The call arrived with Vista and is looked up by the
// caller. Internal linkage throughout: the watcher and the client library both
// use it, and the library defines no name for the linker that is not the product's.
#pragma once

#include <windows.h>

#include <string>

typedef DWORD(WINAPI* GetFinalPathNameByHandleWFunction)(HANDLE, LPWSTR, DWORD, DWORD);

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
