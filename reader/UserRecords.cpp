// This user's records folder, a dump's key in it, and the watcher's mark of a
// dump's application.

#include "UserRecords.h"

#include <shlobj.h>

#include <cstdio>
#include <cstdlib>

namespace marovent {

namespace {

const wchar_t RecordFolderName[] = L"MaroventCrashUploads";
const wchar_t MarkFolderName[] = L"written";
// A key is a file name's part, a product name at most a few hundred characters:
// a longer mark is none of the watcher's.
const DWORD MostApplicationMarkBytes = 4096;

}  // namespace

const wchar_t ApplicationMarkSuffix[] = L".app";

std::wstring GetUploadRecordFolder()
{
    const std::wstring base = GetSystemFolderPath(L"LOCALAPPDATA", CSIDL_LOCAL_APPDATA);
    return base.empty() ? base : base + RecordFolderName;
}

std::string MakeUploadKey(const DUMP_FACTS& facts)
{
    char key[128];
    snprintf(key, sizeof(key), "%lu-%lu-%lu-%lu-%08lx-%llu", static_cast<unsigned long>(facts.Number),
             static_cast<unsigned long>(facts.TimeDateStamp), static_cast<unsigned long>(facts.ProcessId),
             static_cast<unsigned long>(facts.ThreadId), static_cast<unsigned long>(facts.ExceptionCode),
             static_cast<unsigned long long>(facts.Size));
    return key;
}

std::wstring GetMarkFolder(const std::wstring& records)
{
    return records + L"\\" + MarkFolderName;
}

std::wstring GetMarkPath(const std::wstring& records, const DUMP_FACTS& facts, const wchar_t* suffix)
{
    const std::string key = MakeUploadKey(facts);
    return GetMarkFolder(records) + L"\\" + std::wstring(key.begin(), key.end()) + suffix;
}

std::string ReadMarkedApplication(const std::wstring& records, const DUMP_FACTS& facts)
{
    if (records.empty()) {
        return std::string();
    }
    HANDLE file = CreateFileW(GetMarkPath(records, facts, ApplicationMarkSuffix).c_str(), GENERIC_READ,
                              FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return std::string();
    }
    // One byte more than the longest mark: a longer file is no mark.
    std::string mark(MostApplicationMarkBytes + 1, '\0');
    DWORD read = 0;
    if (!ReadFile(file, &mark[0], static_cast<DWORD>(mark.size()), &read, NULL) || read > MostApplicationMarkBytes) {
        read = 0;
    }
    CloseHandle(file);
    mark.resize(read);
    return mark;
}

void ForgetGoneDumpFiles(const std::wstring& folder, const std::wstring& dumpFolder,
                         const std::vector<PRESENT_DUMP>& present)
{
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        const DWORD number = wcstoul(entry.cFileName, NULL, 10);
        bool gone = number != 0 && GetFileAttributesW((dumpFolder + L"\\" + MakeDumpName(number)).c_str()) ==
                                       INVALID_FILE_ATTRIBUTES;
        // The file's key: its name up to its kind.
        const std::wstring name = entry.cFileName;
        const std::wstring key = name.substr(0, name.rfind(L'.'));
        for (size_t i = 0; number != 0 && !gone && i < present.size(); ++i) {
            gone = present[i].Number == number &&
                   _wcsicmp(key.c_str(), std::wstring(present[i].Key.begin(), present[i].Key.end()).c_str()) != 0;
        }
        if (gone) {
            DeleteFileW((folder + L"\\" + entry.cFileName).c_str());
        }
    } while (FindNextFileW(search, &entry));
    FindClose(search);
}

std::string ToUtf8(const std::wstring& text)
{
    if (text.empty()) {
        return std::string();
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), NULL, 0, NULL, NULL);
    std::string utf8(bytes > 0 ? static_cast<size_t>(bytes) : 0, '\0');
    if (bytes > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &utf8[0], bytes, NULL, NULL);
    }
    return utf8;
}

}  // namespace marovent
