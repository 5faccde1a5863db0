// A stand-in for the watcher that leaves what a watcher ended part-way leaves: it
// runs the real watcher (MAROVENT_TEST_REAL_WATCHER), then cuts the newest dump
// of the folder MAROVENT_TEST_DUMP_FOLDER where its memory begins and empties the
// memory list's directory entry, as the system's dump writer leaves a dump whose
// writer was ended before it wrote the memory. It exits with the real watcher's
// code (0 after any capture attempt).

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

const ULONG32 Memory64ListStreamType = 9;

bool ReadAt(HANDLE file, ULONG64 offset, void* buffer, DWORD bytes)
{
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    DWORD read = 0;
    return SetFilePointerEx(file, at, NULL, FILE_BEGIN) && ReadFile(file, buffer, bytes, &read, NULL) && read == bytes;
}

bool WriteAt(HANDLE file, ULONG64 offset, const void* buffer, DWORD bytes)
{
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    DWORD written = 0;
    return SetFilePointerEx(file, at, NULL, FILE_BEGIN) && WriteFile(file, buffer, bytes, &written, NULL) &&
           written == bytes;
}

// Cuts the dump at `path` before its memory; false when it is no dump with one.
bool CutBeforeMemory(const char* path)
{
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    ULONG32 header[4] = {0, 0, 0, 0};  // signature, version, stream count, directory
    bool cut = false;
    if (ReadAt(file, 0, header, sizeof(header))) {
        for (ULONG32 i = 0; i < header[2] && !cut; ++i) {
            ULONG32 entry[3] = {0, 0, 0};  // type, size, offset
            const ULONG64 at = header[3] + 12ULL * i;
            ULONG64 memory = 0;
            if (ReadAt(file, at, entry, sizeof(entry)) && entry[0] == Memory64ListStreamType &&
                ReadAt(file, entry[2] + 8ULL, &memory, sizeof(memory))) {
                const ULONG32 empty[3] = {0, 0, 0};
                LARGE_INTEGER end;
                end.QuadPart = static_cast<LONGLONG>(memory);
                cut = WriteAt(file, at, empty, sizeof(empty)) && SetFilePointerEx(file, end, NULL, FILE_BEGIN) &&
                      SetEndOfFile(file);
            }
        }
    }
    CloseHandle(file);
    return cut;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    char real[MAX_PATH];
    char folder[MAX_PATH];
    const DWORD realLength = GetEnvironmentVariableA("MAROVENT_TEST_REAL_WATCHER", real, MAX_PATH);
    const DWORD folderLength = GetEnvironmentVariableA("MAROVENT_TEST_DUMP_FOLDER", folder, MAX_PATH);
    if (realLength == 0 || realLength >= MAX_PATH || folderLength == 0 || folderLength >= MAX_PATH) {
        return 90;
    }
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION watcher;
    if (!CreateProcessA(real, NULL, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &watcher)) {
        return 91;
    }
    WaitForSingleObject(watcher.hProcess, INFINITE);
    DWORD exitCode = 92;
    GetExitCodeProcess(watcher.hProcess, &exitCode);
    CloseHandle(watcher.hThread);
    CloseHandle(watcher.hProcess);
    // The newest dump is the one with the highest number.
    char newest[MAX_PATH * 2] = "";
    for (int number = 1; number < 1000; ++number) {
        char path[MAX_PATH * 2];
        snprintf(path, sizeof(path), "%s\\MaroventTempFile%d.dmp", folder, number);
        if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) {
            strcpy(newest, path);
        }
    }
    if (newest[0] == '\0' || !CutBeforeMemory(newest)) {
        return 93;
    }
    return static_cast<int>(exitCode);
}
