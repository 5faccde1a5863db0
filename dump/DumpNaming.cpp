#include "DumpNaming.h"

#include <windows.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// SHGetFolderPathA writes at most MAX_PATH characters; the extra room only
// keeps a misbehaving shell from writing past the buffer.
const size_t FolderBufferSize = 360;

}  // namespace

std::string JoinDumpPath(const std::string& folder, const char* name)
{
    char buffer[MAX_PATH];
    // PathAppendA assumes MAX_PATH characters of room: a longer folder would not
    // even fit into the buffer, so refuse it rather than truncate it.
    if (folder.size() > MAX_PATH - 1) {
        return std::string();
    }
    memcpy(buffer, folder.c_str(), folder.size() + 1);
    if (!PathAppendA(buffer, name)) {
        return std::string();
    }
    return std::string(buffer);
}

std::string GetDumpFolderPath()
{
    char buffer[FolderBufferSize];
    buffer[0] = '\0';
    const HRESULT result = SHGetFolderPathA(NULL, CSIDL_COMMON_APPDATA, NULL,
                                            SHGFP_TYPE_CURRENT, buffer);
    if (FAILED(result)) {
        return std::string();
    }
    return JoinDumpPath(buffer, "MaroventDumpFiles");
}

std::string FindFreeDumpFileName(const std::string& dumpFolder)
{
    int number = 1;
    return FindFreeDumpFileNameFrom(dumpFolder, &number);
}

std::string FindFreeDumpFileNameFrom(const std::string& dumpFolder, int* number)
{
    // Numbers are tried in order: nothing is remembered, the folder is never
    // listed, and a number counts as taken only when its exact name exists, so
    // gaps left by deleted dumps are filled first.
    for (;; ++*number) {
        char fileName[64];
        snprintf(fileName, sizeof(fileName), "MaroventTempFile%d.dmp", *number);
        // Each pass joins onto the bare folder, never onto the previous candidate.
        const std::string candidate = JoinDumpPath(dumpFolder, fileName);
        if (candidate.empty()) {
            // Never hand out a shortened name, and never try a longer number after a
            // name stopped fitting.
            return std::string();
        }
        // GetFileAttributesA reports a link itself, not its target, so a dangling
        // link or a junction counts as taken like any other entry. (Wine cannot see
        // a dangling Unix link here; the create refuses it instead.)
        if (GetFileAttributesA(candidate.c_str()) == INVALID_FILE_ATTRIBUTES) {
            return candidate;
        }
        if (*number == INT_MAX) {
            // Every number is taken; counting on would overflow.
            return std::string();
        }
    }
}
