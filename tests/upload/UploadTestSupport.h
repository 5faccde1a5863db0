// What the upload tests share: the crash server on loopback that tests/upload-check.sh
// runs beside them, and this user's records.
#pragma once

#include "../ClientTestSupport.h"

// Uploads, against the crash server on loopback that tests/upload-check.sh runs
// beside this part of the suite (tests/crash-receiver.py): it keeps every request
// it receives, parsed by a library of its own, under its state folder, and answers
// each as the first line of its plan says.
inline std::string GetUploadState()
{
    const char* state = getenv("MAROVENT_TEST_UPLOAD_STATE");
    std::string path = state != NULL ? std::string("Z:") + state : std::string();
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

inline std::string GetUploadUrl()
{
    const char* port = getenv("MAROVENT_TEST_UPLOAD_PORT");
    return std::string("http://127.0.0.1:") + (port != NULL ? port : "0") + "/submit";
}

// How many requests the server has received.
inline int CountUploadRequests()
{
    int count = 0;
    while (FileExists(GetUploadState() + "\\requests\\" + std::to_string(count + 1) + "\\request.json")) {
        ++count;
    }
    return count;
}

inline nlohmann::json ReadUploadRequest(int number)
{
    return ParseJson(ReadWholeFile(GetUploadState() + "\\requests\\" + std::to_string(number) + "\\request.json"));
}

// A fresh start: no dumps, no requests, no plan, nothing remembered as sent.
inline void ForgetUploads(const std::string& dumpFolder)
{
    RemoveFolder(dumpFolder);
    RemoveFolder(GetUploadState() + "\\requests");
    DeleteFileA((GetUploadState() + "\\plan").c_str());
    char local[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("LOCALAPPDATA", local, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        RemoveFolder(std::string(local) + "\\MaroventCrashUploads");
    }
}

inline void SetUploadPlan(const std::vector<std::string>& plan)
{
    std::string text;
    for (const std::string& line : plan) {
        text += line + "\n";
    }
    WriteBytes(GetUploadState() + "\\plan", text);
}

// A table row's fresh start: nothing sent or remembered, the server's `plan`, and
// `dumps` copies of one real crash's dump, vouched for as the watcher vouches for
// the dump it has just written where `vouched` (`driver`: the driver, to which a
// kind and its words are added).
inline void StartUploadRow(const std::string& dumpFolder, const std::string& crash,
                           const std::vector<std::string>& plan, int dumps, bool vouched, const std::string& driver)
{
    ForgetUploads(dumpFolder);
    SetUploadPlan(plan);
    CreateDirectoryA(dumpFolder.c_str(), NULL);
    for (int number = 1; number <= dumps; ++number) {
        ASSERT_TRUE(WriteBytes(DumpFileName(dumpFolder, number), crash));
    }
    if (dumps > 0 && vouched) {
        ASSERT_EQ(0u, RunProgram(driver + " vouch-dumps --number " + std::to_string(dumps), 60000));
    }
}

// A step's words with the server they name put in: {url} the test's server,
// {down} a port where none listens, {drip} one that answers TLS a byte a second.
inline std::string NameServer(std::string arguments, const std::string& url, const std::string& down,
                              const std::string& drip)
{
    const size_t at = arguments.find('{');
    const std::string name = arguments.substr(at, arguments.find('}') - at + 1);
    return arguments.replace(at, name.size(), name == "{url}" ? url : name == "{drip}" ? drip : down);
}

// The report id that the find call shows for each dump ("-" for none), newest first.
inline std::vector<std::string> FindUploadIds(const std::string& driver, const std::string& idsPath)
{
    std::vector<std::string> ids;
    DeleteFileA(idsPath.c_str());
    if (RunProgram(driver + " find-dumps --ids \"" + idsPath + "\"", 60000) == 0) {
        for (const std::string& line : ReadLines(idsPath)) {
            const size_t at = line.rfind(" upload:");
            ids.push_back(at == std::string::npos ? "?" : line.substr(at + 8));
        }
    }
    DeleteFileA(idsPath.c_str());
    return ids;
}

// The upload state that the find call shows for the oldest dump ("?" for none),
// and (`cause`, may be NULL) its last HTTP status and network error, "STATUS/ERROR".
inline std::string FindOldestUploadState(const std::string& driver, const std::string& idsPath,
                                         std::string* cause = NULL)
{
    std::string state = "?";
    if (cause != NULL) {
        *cause = "?";
    }
    DeleteFileA(idsPath.c_str());
    auto field = [](const std::string& line, const std::string& name) {
        const size_t at = line.rfind(" " + name + ":");
        const size_t start = at + name.size() + 2;
        return at == std::string::npos ? std::string("?") : line.substr(start, line.find(' ', start) - start);
    };
    if (RunProgram(driver + " find-dumps --ids \"" + idsPath + "\"", 60000) == 0 && !ReadLines(idsPath).empty()) {
        const std::string line = ReadLines(idsPath).back();
        state = field(line, "state");
        if (cause != NULL) {
            *cause = field(line, "cause");
        }
    }
    DeleteFileA(idsPath.c_str());
    return state;
}

// The report id that this user's upload record holds for dump `number` ("-" for
// none): the record's own lines, "dump", the dump's key (its number first), the
// state, tries, next try, the id.
inline std::string ReadRecordedUploadId(int number)
{
    char local[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("LOCALAPPDATA", local, MAX_PATH);
    const std::string record = length > 0 && length < MAX_PATH
                                   ? ReadWholeFile(std::string(local) + "\\MaroventCrashUploads\\uploads.txt")
                                   : std::string();
    const std::string prefix = "dump\t" + std::to_string(number) + "-";
    size_t start = 0;
    while (start < record.size()) {
        size_t end = record.find('\n', start);
        end = end == std::string::npos ? record.size() : end;
        const std::string line = record.substr(start, end - start);
        if (line.compare(0, prefix.size(), prefix) == 0 && line.find("\taccepted\t") != std::string::npos) {
            return line.substr(line.rfind('\t') + 1);
        }
        start = end + 1;
    }
    return "-";
}

// This user's records folder, where the watcher's marks and copies are.
inline std::string GetRecordsFolder()
{
    char local[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("LOCALAPPDATA", local, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::string(local) + "\\MaroventCrashUploads" : std::string();
}

// The names of the files in `folder` that begin with `prefix`.
inline std::vector<std::string> ListFilesStartingWith(const std::string& folder, const std::string& prefix)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA((folder + "\\" + prefix + "*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (strcmp(entry.cFileName, ".") != 0 && strcmp(entry.cFileName, "..") != 0) {
                names.push_back(entry.cFileName);
            }
        } while (FindNextFileA(search, &entry));
        FindClose(search);
    }
    std::sort(names.begin(), names.end());
    return names;
}
