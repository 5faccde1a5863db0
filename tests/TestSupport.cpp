#include "TestSupport.h"

#include "../dump/MinidumpWriter.h"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

std::string GetProgramFolder()
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(NULL, path, MAX_PATH);
    std::string folder(path, length);
    // The result has no trailing backslash, so callers add their own before a file name.
    return folder.substr(0, folder.find_last_of('\\'));
}

bool IsRunningUnderWine()
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != NULL && GetProcAddress(ntdll, "wine_get_version") != NULL;
}

bool StartStandIn(const std::string& mode, STAND_IN* standIn)
{
    static int counter = 0;
    char tag[64];
    snprintf(tag, sizeof(tag), "%lu-%d", GetCurrentProcessId(), ++counter);
    HANDLE ready = CreateEventA(NULL, TRUE, FALSE, (std::string("Local\\StandInReady-") + tag).c_str());
    standIn->ExitEvent = CreateEventA(NULL, TRUE, FALSE, (std::string("Local\\StandInExit-") + tag).c_str());

    PROCESS_INFORMATION info;
    if (!StartProgram("\"" + GetProgramFolder() + "\\StandInApp.exe\" " + mode + " " + tag, &info)) {
        CloseHandle(ready);
        CloseHandle(standIn->ExitEvent);
        return false;
    }
    CloseHandle(info.hThread);
    // From here the process handle belongs to standIn, and StopStandIn closes it.
    standIn->Process = info.hProcess;
    standIn->ProcessId = info.dwProcessId;

    // Either it reports ready, or it ended without doing so.
    HANDLE waitFor[2] = {ready, info.hProcess};
    const DWORD woken = WaitForMultipleObjects(2, waitFor, FALSE, 60000);
    CloseHandle(ready);
    if (woken != WAIT_OBJECT_0) {
        TerminateProcess(info.hProcess, 1);
        // Releases the process handle and the exit event, so after a false return the caller has
        // nothing to stop.
        StopStandIn(standIn);
        return false;
    }
    return true;
}

void StopStandIn(STAND_IN* standIn)
{
    SetEvent(standIn->ExitEvent);
    WaitForSingleObject(standIn->Process, 60000);
    CloseHandle(standIn->Process);
    CloseHandle(standIn->ExitEvent);
    standIn->Process = NULL;
    standIn->ExitEvent = NULL;
}

// On true the caller owns both handles in info and must close them.
bool StartProgram(const std::string& commandLine, PROCESS_INFORMATION* info)
{
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    std::string line = commandLine;  // CreateProcessA may write into its command line
    // With no application name given, the program is taken from the start of the command line,
    // which is why callers put its path in quotes.
    return CreateProcessA(NULL, &line[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, info) != FALSE;
}

// Returns 0xDEADDEAD both when the program cannot start and when it is killed for exceeding
// timeoutMs, so a test expecting 0 fails in either case.
DWORD RunProgram(const std::string& commandLine, DWORD timeoutMs)
{
    PROCESS_INFORMATION info;
    if (!StartProgram(commandLine, &info)) {
        return 0xDEADDEAD;
    }
    DWORD exitCode = 0xDEADDEAD;
    if (WaitForSingleObject(info.hProcess, timeoutMs) == WAIT_OBJECT_0) {
        GetExitCodeProcess(info.hProcess, &exitCode);
    } else {
        TerminateProcess(info.hProcess, 1);
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return exitCode;
}

bool OpenDump(const std::string& path, DUMP_VIEW* dump)
{
    // Sharing for reading only makes the open fail while another handle can still write to the
    // file, so success also shows that the writer has closed it.
    dump->File = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    dump->Mapping = NULL;
    dump->Base = NULL;
    if (dump->File == INVALID_HANDLE_VALUE) {
        return false;
    }
    // Size 0 means the file's whole current size; an empty file cannot be mapped and ends in the
    // false return.
    dump->Mapping = CreateFileMappingA(dump->File, NULL, PAGE_READONLY, 0, 0, NULL);
    if (dump->Mapping != NULL) {
        dump->Base = MapViewOfFile(dump->Mapping, FILE_MAP_READ, 0, 0, 0);
    }
    if (dump->Base == NULL) {
        CloseDump(dump);
        return false;
    }
    return true;
}

// Releases in the reverse order of opening and resets the fields, so it copes with a half-opened
// dump and with a second call.
void CloseDump(DUMP_VIEW* dump)
{
    if (dump->Base != NULL) {
        UnmapViewOfFile(dump->Base);
    }
    if (dump->Mapping != NULL) {
        CloseHandle(dump->Mapping);
    }
    if (dump->File != INVALID_HANDLE_VALUE) {
        CloseHandle(dump->File);
    }
    dump->Base = NULL;
    dump->Mapping = NULL;
    dump->File = INVALID_HANDLE_VALUE;
}

// The result points into the mapped view and is valid only until CloseDump; it is NULL when the
// dump lacks the stream. The size is optional.
void* ReadStream(const DUMP_VIEW& dump, ULONG streamType, ULONG* size)
{
    MINIDUMP_DIRECTORY* directory = NULL;
    void* stream = NULL;
    ULONG streamSize = 0;
    if (!MiniDumpReadDumpStream(dump.Base, streamType, &directory, &stream, &streamSize)) {
        return NULL;
    }
    if (size != NULL) {
        *size = streamSize;
    }
    return stream;
}

const MINIDUMP_HEADER* GetDumpHeader(const DUMP_VIEW& dump)
{
    return static_cast<const MINIDUMP_HEADER*>(dump.Base);
}

std::vector<std::string> GetModuleNames(const DUMP_VIEW& dump)
{
    std::vector<std::string> names;
    const MINIDUMP_MODULE_LIST* modules =
        static_cast<const MINIDUMP_MODULE_LIST*>(ReadStream(dump, ModuleListStream));
    if (modules == NULL) {
        return names;
    }
    const char* base = static_cast<const char*>(dump.Base);
    for (ULONG i = 0; i < modules->NumberOfModules; ++i) {
        // An RVA in a dump is an offset from the start of the file, hence the addition to the
        // view's base.
        const MINIDUMP_STRING* name =
            reinterpret_cast<const MINIDUMP_STRING*>(base + modules->Modules[i].ModuleNameRva);
        std::string narrow;
        // Length counts bytes, not characters: 28 bytes are 14 UTF-16 units.
        for (ULONG c = 0; c < name->Length / 2; ++c) {
            const WCHAR ch = name->Buffer[c];
            narrow += static_cast<char>(ch < 128 ? tolower(ch) : '?');
        }
        // Keeps what follows the last separator: "c:\app\standinapp.exe" is cut at 6 + 1 = 7.
        // Without a separator, npos + 1 wraps to 0 and the whole name stays.
        names.push_back(narrow.substr(narrow.find_last_of("\\/") + 1));
    }
    return names;
}

std::string DumpFileName(const std::string& folder, int number)
{
    return folder + "\\MaroventTempFile" + std::to_string(number) + ".dmp";
}

bool FileExists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Gives the file's access list as SDDL text, or an empty string if either call fails.
std::string ReadDaclText(const std::string& path)
{
    PSECURITY_DESCRIPTOR descriptor = NULL;
    PACL dacl = NULL;
    LPSTR text = NULL;
    std::string result;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, &dacl, NULL,
                              &descriptor) == ERROR_SUCCESS &&
        ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &text, NULL)) {
        result = text;
    }
    if (text != NULL) {
        LocalFree(text);
    }
    // The dacl pointer lies inside this descriptor, so it is not freed separately.
    if (descriptor != NULL) {
        LocalFree(descriptor);
    }
    return result;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string ReadWholeFile(const std::string& path)
{
    std::string content;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == NULL) {
        return content;
    }
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0) {
        content.append(buffer, got);
    }
    fclose(file);
    return content;
}

void RemoveFolder(const std::string& path)
{
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((path + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = found.cFileName;
            if (name == "." || name == "..") {
                continue;
            }
            const std::string full = path + "\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveFolder(full);
            } else {
                // DeleteFileA refuses read-only files, so the attribute is cleared first.
                SetFileAttributesA(full.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(full.c_str());
            }
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    // Succeeds only on an empty folder, so it comes after the contents are gone and the search
    // handle is closed.
    RemoveDirectoryA(path.c_str());
}

// A failed ASSERT here leaves only this function; the calling test goes on.
void ExpectDumpOfRecord(const std::string& path, const CRASH_HANDOFF_RECORD& record, DWORD expectedParameters)
{
    DUMP_VIEW dump;
    ASSERT_TRUE(OpenDump(path, &dump)) << path;
    EXPECT_EQ(static_cast<ULONG64>(MaroventDumpType), GetDumpHeader(dump)->Flags);
    const MINIDUMP_EXCEPTION_STREAM* exception =
        static_cast<const MINIDUMP_EXCEPTION_STREAM*>(ReadStream(dump, ExceptionStream));
    ASSERT_NE(exception, nullptr);
    EXPECT_EQ(record.ThreadId, exception->ThreadId);
    // Compared with the record rather than with fixed values: under an emulated x86
    // (qemu) Wine may report the stand-in's bad write as another exception.
    EXPECT_EQ(record.ExceptionRecord.ExceptionCode, exception->ExceptionRecord.ExceptionCode);
    EXPECT_EQ(record.ExceptionRecord.ExceptionFlags, exception->ExceptionRecord.ExceptionFlags);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(record.ExceptionRecord.ExceptionAddress),
              exception->ExceptionRecord.ExceptionAddress);
    ASSERT_EQ(expectedParameters, exception->ExceptionRecord.NumberParameters);
    // The second bound keeps the index within the 15 entries that both arrays have.
    for (DWORD i = 0; i < expectedParameters && i < EXCEPTION_MAXIMUM_PARAMETERS; ++i) {
        EXPECT_EQ(record.ExceptionRecord.ExceptionInformation[i],
                  exception->ExceptionRecord.ExceptionInformation[i]);
    }
    // The context in the exception stream is the record's, byte for byte.
    ASSERT_EQ(sizeof(CONTEXT), exception->ThreadContext.DataSize);
    EXPECT_EQ(0, memcmp(static_cast<const char*>(dump.Base) + exception->ThreadContext.Rva, &record.Context,
                        sizeof(CONTEXT)));
    const MINIDUMP_MEMORY64_LIST* memory =
        static_cast<const MINIDUMP_MEMORY64_LIST*>(ReadStream(dump, Memory64ListStream));
    ASSERT_NE(memory, nullptr);
    EXPECT_GT(memory->NumberOfMemoryRanges, 0u);
    bool hasStandIn = false;
    for (const std::string& name : GetModuleNames(dump)) {
        // GetModuleNames returns lower-case names, so the comparison must be with lower case too.
        hasStandIn = hasStandIn || name == "standinapp.exe";
    }
    EXPECT_TRUE(hasStandIn);
    CloseDump(&dump);
}
