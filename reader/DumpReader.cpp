// Reading the shared dump folder back, treating every entry as outside input.

#include "DumpReader.h"

#include "../platform/FinalPath.h"
#include "../platform/Ownership.h"
#include "../platform/SystemFunction.h"

#include <aclapi.h>
#include <dbghelp.h>
#include <shlobj.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>

namespace marovent {

namespace {

typedef HRESULT(WINAPI* GetFolderPathFunction)(HWND, int, HANDLE, DWORD, LPWSTR);
// ntdll's, on every Windows from XP on: deletes through a handle where
// SetFileInformationByHandle (Vista) is missing.
struct IO_STATUS {
    ULONG_PTR Status;
    ULONG_PTR Information;
};
typedef LONG(NTAPI* SetInformationFileFunction)(HANDLE, IO_STATUS*, PVOID, ULONG, int);
const int FileDispositionInformationClass = 13;

const wchar_t DumpFolderName[] = L"MaroventDumpFiles";
const wchar_t DumpNamePrefix[] = L"MaroventTempFile";
const wchar_t DumpNameSuffix[] = L".dmp";
// The watcher counts from 1 and never needs more digits than a DWORD holds.
const size_t MostNumberDigits = 9;

// Bounds on what a dump may claim, well beyond any real one: a forged count must
// not make us read or allocate without end.
const ULONG32 MostStreams = 4096;
const ULONG32 MostModules = 65536;
const ULONGLONG MostMemoryRanges = 1 << 20;
const ULONG32 LongestModuleNameBytes = 32767 * sizeof(wchar_t);
// "MDMP" and the format's version, spelled out: the SDK's own MINIDUMP_SIGNATURE
// is a multi-character constant that compilers warn about.
const ULONG32 DumpSignature = 0x504D444D;
const ULONG32 DumpVersion = 0xA793;

static_assert(sizeof(MINIDUMP_HEADER) == 32, "minidump header");
static_assert(sizeof(MINIDUMP_DIRECTORY) == 12, "minidump directory entry");
static_assert(sizeof(MINIDUMP_MODULE) == 108, "minidump module");
static_assert(sizeof(MINIDUMP_EXCEPTION_STREAM) == 168, "minidump exception stream");

// Whether the open `file` is the entry `name` directly in the directory that
// `folder` resolves to now (the folder itself may be a link: the watcher accepts
// that too). Where the system cannot say where a handle lies (XP), the caller's
// refusal of reparse points is what keeps links out.
bool IsDirectlyInFolder(HANDLE file, const std::wstring& folder, const std::wstring& name)
{
    GetFinalPathNameByHandleWFunction getFinalPath =
        FindSystemFunction<GetFinalPathNameByHandleWFunction>("kernel32.dll", "GetFinalPathNameByHandleW");
    if (getFinalPath == NULL) {
        return true;
    }
    HANDLE directory = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, NULL);
    bool inFolder = false;
    if (directory != INVALID_HANDLE_VALUE) {
        inFolder = IsHandleDirectlyInFolder(getFinalPath, file, directory, name);
        CloseHandle(directory);
    }
    return inFolder;
}

// Adds a range; an empty one is no range. False when the ranges would hold more
// bytes than the file: a real dump stores each byte of memory once, and a forged
// list that names the same bytes again and again must not be searched again and
// again.
bool AddRange(const MEMORY_RANGE& range, ULONGLONG fileSize, ULONGLONG* total, std::vector<MEMORY_RANGE>* ranges)
{
    if (range.Size == 0) {
        return true;
    }
    if (range.Size > fileSize - *total) {
        return false;
    }
    *total += range.Size;
    ranges->push_back(range);
    return true;
}

// Newer by the time the header records; the number only between dumps of the
// same second.
bool IsNewer(const OPEN_DUMP& a, const OPEN_DUMP& b)
{
    return a.Facts.TimeDateStamp != b.Facts.TimeDateStamp ? a.Facts.TimeDateStamp > b.Facts.TimeDateStamp
                                                          : a.Facts.Number > b.Facts.Number;
}

}  // namespace

// A MINIDUMP_STRING at `rva`, within the file.
bool ReadDumpString(HANDLE file, ULONGLONG fileSize, RVA rva, std::wstring* text)
{
    ULONG32 bytes = 0;
    if (!ReadAt(file, fileSize, rva, &bytes, sizeof(bytes)) || bytes % sizeof(wchar_t) != 0 ||
        bytes > LongestModuleNameBytes) {
        return false;
    }
    text->assign(bytes / sizeof(wchar_t), L'\0');
    return bytes == 0 || ReadAt(file, fileSize, static_cast<ULONGLONG>(rva) + sizeof(bytes), &(*text)[0], bytes);
}

// Exactly `bytes` from `offset`, which must lie within `fileSize`.
bool ReadAt(HANDLE file, ULONGLONG fileSize, ULONGLONG offset, void* buffer, DWORD bytes)
{
    if (offset > fileSize || bytes > fileSize - offset) {
        return false;
    }
    OVERLAPPED at;
    memset(&at, 0, sizeof(at));
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    return ReadFile(file, buffer, bytes, &read, &at) && read == bytes;
}

bool IsRangeEarlier(const MEMORY_RANGE& a, const MEMORY_RANGE& b)
{
    return a.Start < b.Start;
}

bool ReadMemoryRanges(HANDLE file, ULONGLONG fileSize, const std::vector<MINIDUMP_DIRECTORY>& directory,
                      std::vector<MEMORY_RANGE>* ranges)
{
    ranges->clear();
    ULONGLONG total = 0;
    const MINIDUMP_DIRECTORY* memory64 = FindStream(directory, Memory64ListStream);
    if (memory64 != NULL) {
        MINIDUMP_MEMORY64_LIST list;
        const DWORD listHeader = offsetof(MINIDUMP_MEMORY64_LIST, MemoryRanges);
        if (memory64->Location.DataSize < listHeader ||
            !ReadAt(file, fileSize, memory64->Location.Rva, &list, listHeader) ||
            list.NumberOfMemoryRanges > MostMemoryRanges ||
            (memory64->Location.DataSize - listHeader) / sizeof(MINIDUMP_MEMORY_DESCRIPTOR64) <
                list.NumberOfMemoryRanges) {
            return false;
        }
        std::vector<MINIDUMP_MEMORY_DESCRIPTOR64> descriptors(static_cast<size_t>(list.NumberOfMemoryRanges));
        if (!descriptors.empty() &&
            !ReadAt(file, fileSize, static_cast<ULONGLONG>(memory64->Location.Rva) + listHeader, &descriptors[0],
                    static_cast<DWORD>(descriptors.size() * sizeof(descriptors[0])))) {
            return false;
        }
        ULONGLONG offset = list.BaseRva;
        for (size_t i = 0; i < descriptors.size(); ++i) {
            const ULONGLONG size = descriptors[i].DataSize;
            MEMORY_RANGE range = {descriptors[i].StartOfMemoryRange, size, offset};
            if (offset > fileSize || size > fileSize - offset || !AddRange(range, fileSize, &total, ranges)) {
                return false;
            }
            offset += size;
        }
    } else {
        const MINIDUMP_DIRECTORY* memory = FindStream(directory, MemoryListStream);
        ULONG32 count = 0;
        if (memory == NULL || memory->Location.DataSize < sizeof(count) ||
            !ReadAt(file, fileSize, memory->Location.Rva, &count, sizeof(count)) || count > MostMemoryRanges ||
            (memory->Location.DataSize - sizeof(count)) / sizeof(MINIDUMP_MEMORY_DESCRIPTOR) < count) {
            return false;
        }
        std::vector<MINIDUMP_MEMORY_DESCRIPTOR> descriptors(count);
        if (count != 0 && !ReadAt(file, fileSize, static_cast<ULONGLONG>(memory->Location.Rva) + sizeof(count),
                                  &descriptors[0], static_cast<DWORD>(count * sizeof(descriptors[0])))) {
            return false;
        }
        for (size_t i = 0; i < descriptors.size(); ++i) {
            const MINIDUMP_LOCATION_DESCRIPTOR& where = descriptors[i].Memory;
            MEMORY_RANGE range = {descriptors[i].StartOfMemoryRange, where.DataSize, where.Rva};
            if (static_cast<ULONGLONG>(where.Rva) + where.DataSize > fileSize ||
                !AddRange(range, fileSize, &total, ranges)) {
                return false;
            }
        }
    }
    std::sort(ranges->begin(), ranges->end(), IsRangeEarlier);
    // Neither Windows' writer nor Wine's lists an address twice. A list that does
    // is forged: two readers could each take another range's bytes for the same
    // address, and what one of them vouched for would not be what another sends.
    for (size_t i = 0; i < ranges->size(); ++i) {
        const MEMORY_RANGE& range = (*ranges)[i];
        if (range.Size > ~0ULL - range.Start ||
            (i + 1 < ranges->size() && (*ranges)[i + 1].Start < range.Start + range.Size)) {
            ranges->clear();
            return false;
        }
    }
    return true;
}

namespace {

// A file and its size, for reads of its bytes as ReadAt makes them.
struct WHOLE_FILE {
    HANDLE File;
    ULONGLONG Size;
};

bool ReadFileBytes(void* context, ULONGLONG offset, void* buffer, DWORD bytes)
{
    const WHOLE_FILE* file = static_cast<const WHOLE_FILE*>(context);
    return ReadAt(file->File, file->Size, offset, buffer, bytes);
}

}  // namespace

namespace {

// Reads this small are served from the window, which is this large.
const DWORD WindowedReadBytes = 4 * 1024;
const DWORD WindowBytes = 64 * 1024;

bool IsInWindow(const FILE_WINDOW* window, ULONGLONG offset, DWORD bytes)
{
    return offset >= window->Offset && offset - window->Offset <= window->Filled &&
           bytes <= window->Filled - (offset - window->Offset);
}

}  // namespace

void OpenFileWindow(HANDLE file, ULONGLONG fileSize, FILE_WINDOW* window)
{
    window->File = file;
    window->FileSize = fileSize;
    window->Bytes.resize(WindowBytes);
    window->Offset = 0;
    window->Filled = 0;
    window->Budget = 2 * fileSize;
}

bool ReadThroughWindow(FILE_WINDOW* window, ULONGLONG offset, void* into, DWORD bytes)
{
    if (!IsInWindow(window, offset, bytes) && bytes <= WindowedReadBytes && offset <= window->FileSize &&
        window->Budget >= WindowBytes) {
        const ULONGLONG left = window->FileSize - offset;
        const DWORD filled = static_cast<DWORD>(left < WindowBytes ? left : WindowBytes);
        window->Filled = 0;
        if (ReadAt(window->File, window->FileSize, offset, &window->Bytes[0], filled)) {
            window->Offset = offset;
            window->Filled = filled;
            window->Budget -= WindowBytes;
        }
    }
    if (IsInWindow(window, offset, bytes)) {
        memcpy(into, &window->Bytes[static_cast<size_t>(offset - window->Offset)], bytes);
        return true;
    }
    return ReadAt(window->File, window->FileSize, offset, into, bytes);
}

bool ReadWindowBytes(void* context, ULONGLONG offset, void* buffer, DWORD bytes)
{
    return ReadThroughWindow(static_cast<FILE_WINDOW*>(context), offset, buffer, bytes);
}

bool ReadDumpMemory(HANDLE file, ULONGLONG fileSize, const std::vector<MEMORY_RANGE>& ranges, ULONGLONG address,
                    void* buffer, DWORD bytes)
{
    WHOLE_FILE whole = {file, fileSize};
    return ReadDumpMemoryWith(ReadFileBytes, &whole, ranges, address, buffer, bytes);
}

bool ReadDumpMemoryWith(READ_FILE_BYTES read, void* context, const std::vector<MEMORY_RANGE>& ranges,
                        ULONGLONG address, void* buffer, DWORD bytes)
{
    MEMORY_RANGE probe = {address, 0, 0};
    std::vector<MEMORY_RANGE>::const_iterator range =
        std::upper_bound(ranges.begin(), ranges.end(), probe, IsRangeEarlier);
    if (range == ranges.begin()) {
        return false;
    }
    --range;
    char* into = static_cast<char*>(buffer);
    while (bytes > 0) {
        if (range == ranges.end() || address < range->Start || address - range->Start >= range->Size) {
            return false;
        }
        const ULONGLONG inRange = range->Size - (address - range->Start);
        const DWORD part = static_cast<DWORD>(inRange < bytes ? inRange : bytes);
        if (!read(context, range->FileOffset + (address - range->Start), into, part)) {
            return false;
        }
        into += part;
        bytes -= part;
        address += part;
        ++range;
    }
    return true;
}

std::wstring GetSystemFolderPath(const wchar_t* variable, int csidl)
{
    // Where the system names the folder in the environment (Vista and later), that
    // name is used when it is a folder that exists: asking the shell would load
    // shell32, and user32 with it, into every application at install (which prunes
    // its dumps), whether or not it ever loads them itself. Otherwise (XP) the
    // shell is asked.
    wchar_t base[MAX_PATH];
    std::wstring folder;
    const DWORD length = GetEnvironmentVariableW(variable, base, MAX_PATH);
    const DWORD attributes = length > 0 && length < MAX_PATH ? GetFileAttributesW(base) : INVALID_FILE_ATTRIBUTES;
    const bool absolute = length >= 3 && ((base[1] == L':' && base[2] == L'\\') || (base[0] == L'\\' && base[1] == L'\\'));
    if (absolute && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        folder = base;
    } else {
        HMODULE shell = LoadLibraryW(L"shell32.dll");
        GetFolderPathFunction getFolderPath =
            shell != NULL ? FindSystemFunction<GetFolderPathFunction>("shell32.dll", "SHGetFolderPathW") : NULL;
        if (getFolderPath != NULL && SUCCEEDED(getFolderPath(NULL, csidl, NULL, 0, base))) {
            folder = base;
        }
        if (shell != NULL) {
            FreeLibrary(shell);
        }
    }
    if (!folder.empty() && folder[folder.size() - 1] != L'\\') {
        folder += L'\\';
    }
    return folder;
}

std::wstring GetDumpFolderPathW()
{
    // The machine-wide application-data folder.
    const std::wstring base = GetSystemFolderPath(L"ProgramData", CSIDL_COMMON_APPDATA);
    return base.empty() ? base : base + DumpFolderName;
}

DWORD ParseDumpNumber(const wchar_t* name)
{
    const size_t prefix = wcslen(DumpNamePrefix);
    const size_t suffix = wcslen(DumpNameSuffix);
    const size_t length = wcslen(name);
    if (length <= prefix + suffix || length - prefix - suffix > MostNumberDigits ||
        _wcsnicmp(name, DumpNamePrefix, prefix) != 0 || _wcsicmp(name + length - suffix, DumpNameSuffix) != 0 ||
        name[prefix] == L'0') {
        return 0;
    }
    DWORD number = 0;
    for (size_t i = prefix; i < length - suffix; ++i) {
        if (name[i] < L'0' || name[i] > L'9') {
            return 0;
        }
        number = number * 10 + static_cast<DWORD>(name[i] - L'0');
    }
    return number;
}

std::wstring MakeDumpName(DWORD number)
{
    wchar_t digits[16];
    _snwprintf(digits, sizeof(digits) / sizeof(digits[0]), L"%lu", static_cast<unsigned long>(number));
    digits[sizeof(digits) / sizeof(digits[0]) - 1] = L'\0';
    return std::wstring(DumpNamePrefix) + digits + DumpNameSuffix;
}

std::wstring GetFileNamePart(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

bool IsSamePath(const std::wstring& a, const std::wstring& b)
{
    CompareStringOrdinalFunction compare =
        FindSystemFunction<CompareStringOrdinalFunction>("kernel32.dll", "CompareStringOrdinal");
    if (compare != NULL) {
        return compare(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
               CSTR_EQUAL;
    }
    return a.size() == b.size() && _wcsicmp(a.c_str(), b.c_str()) == 0;
}

HANDLE OpenDumpEntry(const std::wstring& folder, const std::wstring& name, DWORD extraAccess)
{
    const std::wstring path = folder + L"\\" + name;
    // Shared for reading only: a file that somebody holds open for writing (the
    // watcher writing it) refuses the open, and is passed over rather than waited
    // for. Its deletion is shared too: a find that holds every dump open while its
    // callback runs must not keep that callback from taking or deleting one (its
    // handle reads the same file whatever becomes of the name). A link at the
    // name is opened as itself, never followed.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL | extraAccess,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return INVALID_HANDLE_VALUE;
    }
    BY_HANDLE_FILE_INFORMATION information;
    const bool ordinary =
        GetFileInformationByHandle(file, &information) &&
        (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
        information.nNumberOfLinks == 1;
    if (!ordinary || !IsDirectlyInFolder(file, folder, name) || !IsOwnedByThisUser(file, SE_FILE_OBJECT)) {
        CloseHandle(file);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

bool ReadDumpDirectory(HANDLE file, ULONGLONG* fileSize, MINIDUMP_HEADER* header,
                       std::vector<MINIDUMP_DIRECTORY>* directory)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size) || size.QuadPart < 0) {
        return false;
    }
    *fileSize = static_cast<ULONGLONG>(size.QuadPart);
    if (!ReadAt(file, *fileSize, 0, header, sizeof(*header)) || header->Signature != DumpSignature ||
        (header->Version & 0xFFFF) != DumpVersion || header->NumberOfStreams == 0 ||
        header->NumberOfStreams > MostStreams) {
        return false;
    }
    directory->assign(header->NumberOfStreams, MINIDUMP_DIRECTORY());
    if (!ReadAt(file, *fileSize, header->StreamDirectoryRva, &(*directory)[0],
                static_cast<DWORD>(directory->size() * sizeof(MINIDUMP_DIRECTORY)))) {
        return false;
    }
    for (size_t i = 0; i < directory->size(); ++i) {
        const MINIDUMP_LOCATION_DESCRIPTOR& where = (*directory)[i].Location;
        if (static_cast<ULONGLONG>(where.Rva) + where.DataSize > *fileSize) {
            return false;  // a stream past the end: truncated or forged
        }
    }
    return true;
}

const MINIDUMP_DIRECTORY* FindStream(const std::vector<MINIDUMP_DIRECTORY>& directory, ULONG32 type)
{
    for (size_t i = 0; i < directory.size(); ++i) {
        if (directory[i].StreamType == type) {
            return &directory[i];
        }
    }
    return NULL;
}

bool ReadModuleList(HANDLE file, ULONGLONG fileSize, const MINIDUMP_DIRECTORY* moduleEntry,
                    std::vector<MINIDUMP_MODULE>* modules)
{
    ULONG32 moduleCount = 0;
    if (moduleEntry == NULL || moduleEntry->Location.DataSize < sizeof(moduleCount) ||
        !ReadAt(file, fileSize, moduleEntry->Location.Rva, &moduleCount, sizeof(moduleCount)) || moduleCount == 0 ||
        moduleCount > MostModules ||
        (moduleEntry->Location.DataSize - sizeof(moduleCount)) / sizeof(MINIDUMP_MODULE) < moduleCount) {
        return false;
    }
    modules->assign(moduleCount, MINIDUMP_MODULE());
    return ReadAt(file, fileSize, static_cast<ULONGLONG>(moduleEntry->Location.Rva) + sizeof(moduleCount),
                  &(*modules)[0], static_cast<DWORD>(modules->size() * sizeof(MINIDUMP_MODULE)));
}

bool ReadDumpFacts(HANDLE file, DUMP_FACTS* facts)
{
    ULONGLONG fileSize = 0;
    MINIDUMP_HEADER header;
    std::vector<MINIDUMP_DIRECTORY> directory;
    if (!ReadDumpDirectory(file, &fileSize, &header, &directory)) {
        return false;
    }
    // A full-memory dump is whole only with its memory, which the writer writes
    // last: one whose watcher was ended part-way has every stream before it, and
    // an empty directory entry where the memory list belongs.
    std::vector<MEMORY_RANGE> ranges;
    if ((header.Flags & MiniDumpWithFullMemory) != 0 &&
        (FindStream(directory, Memory64ListStream) == NULL || !ReadMemoryRanges(file, fileSize, directory, &ranges))) {
        return false;
    }
    const MINIDUMP_DIRECTORY* exceptionEntry = FindStream(directory, ExceptionStream);
    const MINIDUMP_DIRECTORY* miscEntry = FindStream(directory, MiscInfoStream);
    MINIDUMP_EXCEPTION_STREAM exception;
    std::vector<MINIDUMP_MODULE> modules;
    if (exceptionEntry == NULL || exceptionEntry->Location.DataSize < sizeof(exception) ||
        !ReadAt(file, fileSize, exceptionEntry->Location.Rva, &exception, sizeof(exception)) ||
        !ReadModuleList(file, fileSize, FindStream(directory, ModuleListStream), &modules)) {
        return false;
    }

    facts->Size = fileSize;
    facts->TimeDateStamp = header.TimeDateStamp;
    facts->ThreadId = exception.ThreadId;
    facts->ExceptionCode = exception.ExceptionRecord.ExceptionCode;
    facts->ExceptionAddress = exception.ExceptionRecord.ExceptionAddress;
    const ULONG32 parameters = exception.ExceptionRecord.NumberParameters;
    facts->ExceptionParameterCount = parameters < 2 ? parameters : 2;
    facts->ExceptionParameters[0] = parameters > 0 ? exception.ExceptionRecord.ExceptionInformation[0] : 0;
    facts->ExceptionParameters[1] = parameters > 1 ? exception.ExceptionRecord.ExceptionInformation[1] : 0;
    facts->ProcessId = 0;
    MINIDUMP_MISC_INFO misc;
    if (miscEntry != NULL && miscEntry->Location.DataSize >= sizeof(misc) &&
        ReadAt(file, fileSize, miscEntry->Location.Rva, &misc, sizeof(misc)) &&
        (misc.Flags1 & MINIDUMP_MISC1_PROCESS_ID) != 0) {
        facts->ProcessId = misc.ProcessId;
    }
    if (!ReadDumpString(file, fileSize, modules[0].ModuleNameRva, &facts->ProcessImage)) {
        return false;
    }
    facts->Module.clear();
    facts->ModuleOffset = 0;
    for (size_t i = 0; i < modules.size(); ++i) {
        const MINIDUMP_MODULE& module = modules[i];
        if (facts->ExceptionAddress >= module.BaseOfImage &&
            facts->ExceptionAddress - module.BaseOfImage < module.SizeOfImage) {
            if (!ReadDumpString(file, fileSize, module.ModuleNameRva, &facts->Module)) {
                return false;
            }
            facts->ModuleOffset = facts->ExceptionAddress - module.BaseOfImage;
            break;
        }
    }
    return true;
}

bool OpenDumps(const std::wstring& folder, DWORD extraAccess, std::vector<OPEN_DUMP>* dumps, DWORD* passedOver)
{
    DWORD passed = 0;
    if (passedOver == NULL) {
        passedOver = &passed;
    }
    *passedOver = 0;
    dumps->clear();
    if (folder.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((folder + L"\\" + DumpNamePrefix + L"*" + DumpNameSuffix).c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        // A folder without dumps is read; a missing or closed one is not.
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(folder.c_str());
        if (error == ERROR_FILE_NOT_FOUND && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            SetLastError(ERROR_SUCCESS);
            return true;
        }
        SetLastError(error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error);
        return false;
    }
    OPEN_DUMP dump;
    dump.File = INVALID_HANDLE_VALUE;
    // Out of memory anywhere in the walk leaves no handle open: not the search's,
    // not the dump being read, not those already in the list.
    try {
        do {
            const DWORD number = ParseDumpNumber(entry.cFileName);
            if (number == 0) {
                continue;
            }
            dump.File = OpenDumpEntry(folder, entry.cFileName, extraAccess);
            if (dump.File != INVALID_HANDLE_VALUE && ReadDumpFacts(dump.File, &dump.Facts)) {
                dump.Facts.Number = number;
                dump.Facts.Path = folder + L"\\" + entry.cFileName;
                dumps->push_back(dump);
            } else {
                ++*passedOver;
                if (dump.File != INVALID_HANDLE_VALUE) {
                    CloseHandle(dump.File);
                }
            }
            dump.File = INVALID_HANDLE_VALUE;
        } while (FindNextFileW(search, &entry));
    } catch (...) {
        if (dump.File != INVALID_HANDLE_VALUE) {
            CloseHandle(dump.File);
        }
        CloseDumps(dumps);
        FindClose(search);
        throw;
    }
    FindClose(search);
    std::sort(dumps->begin(), dumps->end(), IsNewer);
    SetLastError(ERROR_SUCCESS);
    return true;
}

void CloseDumps(std::vector<OPEN_DUMP>* dumps)
{
    for (size_t i = 0; i < dumps->size(); ++i) {
        CloseHandle((*dumps)[i].File);
    }
    dumps->clear();
}

bool ListDumpNumbers(const std::wstring& folder, std::vector<DWORD>* numbers)
{
    numbers->clear();
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((folder + L"\\" + DumpNamePrefix + L"*" + DumpNameSuffix).c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    }
    do {
        const DWORD number = ParseDumpNumber(entry.cFileName);
        if (number != 0) {
            numbers->push_back(number);
        }
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    return true;
}

bool ListDumps(const std::wstring& folder, std::vector<DUMP_FACTS>* dumps, DWORD* passedOver)
{
    std::vector<OPEN_DUMP> open;
    const bool listed = OpenDumps(folder, 0, &open, passedOver);
    const DWORD error = GetLastError();
    dumps->clear();
    for (size_t i = 0; i < open.size(); ++i) {
        dumps->push_back(open[i].Facts);
    }
    CloseDumps(&open);
    SetLastError(error);
    return listed;
}

DWORD PruneOpenDumps(std::vector<OPEN_DUMP>* opened,
                     const volatile DUMP_RETENTION* retention, volatile LONG* retentionGate)
{
    std::vector<OPEN_DUMP>& dumps = *opened;
    // The retention in force now, after the folder was read (which takes long): a
    // change that came meanwhile is what this prune deletes by, and one that
    // comes while it deletes waits for it.
    while (InterlockedCompareExchange(retentionGate, 1, 0) != 0) {
        Sleep(1);
    }
    const DWORD mostDumps = retention->MostDumps;
    const ULONGLONG mostBytes = retention->MostBytes;
    DWORD kept = 0;
    ULONGLONG keptBytes = 0;
    const bool off = mostDumps == 0 && mostBytes == 0;  // nothing goes
    bool full = false;
    DWORD deleted = 0;
    // Newest first: the newest ones that fit both bounds are kept, the newest one
    // always; from the first that does not fit on, every older one goes.
    for (size_t i = 0; i < dumps.size() && !off; ++i) {
        const DUMP_FACTS& facts = dumps[i].Facts;
        const bool fits = kept == 0 || ((mostDumps == 0 || kept < mostDumps) &&
                                        (mostBytes == 0 || (keptBytes <= mostBytes &&
                                                            facts.Size <= mostBytes - keptBytes)));
        full = full || !fits;
        if (!full) {
            ++kept;
            keptBytes += facts.Size;
        } else if (DeleteThroughHandle(dumps[i].File)) {
            ++deleted;
        }
    }
    InterlockedExchange(retentionGate, 0);
    CloseDumps(opened);
    return deleted;
}

bool DeleteThroughHandle(HANDLE file)
{
    SetInformationFileFunction setInformation =
        FindSystemFunction<SetInformationFileFunction>("ntdll.dll", "NtSetInformationFile");
    BOOLEAN deleteFile = TRUE;
    IO_STATUS status = {0, 0};
    return setInformation != NULL &&
           setInformation(file, &status, &deleteFile, sizeof(deleteFile), FileDispositionInformationClass) >= 0;
}

}  // namespace marovent
