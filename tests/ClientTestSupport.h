// What every client test shares: the fixture, the driver and its dumps, reading
// dumps and the tool's output back, and the forgeries that more than one room uses.
#pragma once

#include "../client/MaroventCrashHandoff.h"
#include "../client/HandoffInternal.h"
#include "../handoff/AnnotationBlock.h"
#include "../dump/DumpNaming.h"
#include "../platform/Ownership.h"
#include "TestSupport.h"

#include <tlhelp32.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// Under qemu's x86 emulator, Wine cannot tell which processor fault it got and
// reports a fault as an illegal instruction (a division by zero as an invalid
// floating-point operation). The dump then carries that code, and so does the
// process's exit.
inline bool IsX86Emulated()
{
#ifdef _WIN64
    return false;  // 64-bit code runs natively wherever Wine runs
#else
    const char* flag = getenv("MAROVENT_TEST_EMULATED_X86");
    return flag != NULL && flag[0] == '1';
#endif
}

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dumpFolder_ = GetDumpFolderPath();
        RemoveFolder(dumpFolder_);
    }
    std::string DumpName(int number) const { return DumpFileName(dumpFolder_, number); }
    // Dumps 1 to 4: the driver's crash, requested and hang dumps (its arguments
    // followed by `arguments`), and a dump of another program.
    void MakeFourDumps(const std::string& arguments);
    // A file of this test's own next to the programs: the parts of the suite run
    // side by side, each in a prefix of its own but all beside the same programs.
    static std::string OwnFile(const std::string& name)
    {
        return GetProgramFolder() + "\\" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
               name;
    }
    // Runs the driver with `arguments` into an empty dump folder: it must end with
    // `code` and leave one complete dump of that crash.
    void ExpectOneCrashDump(const std::string& arguments, DWORD code, ULONGLONG leastDumpBytes = 0);
    // The dump folder holds one dump, of a crash with `code` in the driver.
    // `inDriver`: the crash's instruction lies in the driver (false for a code that
    // the system raises for it, such as the heap's corruption report).
    void ExpectOnlyDumpOf(DWORD code, ULONGLONG leastDumpBytes = 0, bool inDriver = true);
    static std::string Driver(const std::string& arguments)
    {
        return "\"" + GetProgramFolder() + "\\HandoffDriver.exe\" " + arguments;
    }
    std::string dumpFolder_;
};

// The dump's exception and where its context stopped.
struct CRASH_FACTS {
    bool Found;
    ULONG32 Code;
    bool ThreadListed;
    bool InstructionInDriver;
};

inline CRASH_FACTS ReadCrash(const std::string& path)
{
    CRASH_FACTS facts = {false, 0, false, false};
    DUMP_VIEW dump;
    if (!OpenDump(path, &dump)) {
        return facts;
    }
    const char* base = static_cast<const char*>(dump.Base);
    const MINIDUMP_EXCEPTION_STREAM* exception =
        static_cast<const MINIDUMP_EXCEPTION_STREAM*>(ReadStream(dump, ExceptionStream));
    const MINIDUMP_THREAD_LIST* threads = static_cast<const MINIDUMP_THREAD_LIST*>(ReadStream(dump, ThreadListStream));
    const MINIDUMP_MODULE_LIST* modules = static_cast<const MINIDUMP_MODULE_LIST*>(ReadStream(dump, ModuleListStream));
    const std::vector<std::string> names = GetModuleNames(dump);
    // A full-memory dump without its memory list is one whose watcher was ended
    // part-way: no dump.
    if (exception != NULL && threads != NULL && modules != NULL && ReadStream(dump, Memory64ListStream) != NULL) {
        facts.Found = true;
        facts.Code = exception->ExceptionRecord.ExceptionCode;
        for (ULONG32 i = 0; i < threads->NumberOfThreads; ++i) {
            facts.ThreadListed = facts.ThreadListed || threads->Threads[i].ThreadId == exception->ThreadId;
        }
        const CONTEXT* context = reinterpret_cast<const CONTEXT*>(base + exception->ThreadContext.Rva);
        for (ULONG32 i = 0; i < modules->NumberOfModules && i < names.size(); ++i) {
            const MINIDUMP_MODULE& module = modules->Modules[i];
            if (names[i] == "handoffdriver.exe" && GetInstructionPointer(*context) >= module.BaseOfImage &&
                GetInstructionPointer(*context) < module.BaseOfImage + module.SizeOfImage) {
                facts.InstructionInDriver = true;
            }
        }
    }
    CloseDump(&dump);
    return facts;
}

// What the run time's abort() exits with when nobody handles SIGABRT.
const DWORD RunTimeAbortExitCode = 3;

const char WatcherMutexName[] = "Global\\76465n0-1rjtd9E1-48cf-Bgdr6858-ethefhjhr5w56____";

// How long `commandLine` ran; its exit code to `code`. A baseline for a run of the
// same kind later in the same test.
inline DWORD TimeProgram(const std::string& commandLine, DWORD timeoutMs, DWORD* code)
{
    const DWORD started = GetTickCount();
    *code = RunProgram(commandLine, timeoutMs);
    return GetTickCount() - started;
}

// The most a run may take that costs what a run of the same kind in the same test
// took (`baselineMs`: a slow or busy machine, qemu on two shared cores, slows both
// alike) and may wait `allowedMs` more: five times the baseline, and that wait.
// It only tells a run that returned from one that waited on what it must not.
inline DWORD BoundBeside(DWORD baselineMs, DWORD allowedMs)
{
    return 5 * baselineMs + allowedMs;
}

inline std::wstring Widen(const std::string& text)
{
    std::wstring wide(text.size(), L'\0');
    const int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), &wide[0],
                                           static_cast<int>(wide.size()));
    wide.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return wide;
}

inline void ClientTest::MakeFourDumps(const std::string& arguments)
{
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const std::string idsPath = OwnFile("hang.ids");
    EXPECT_EQ(fault, RunProgram(Driver("access-violation" + arguments), 120000));
    EXPECT_EQ(0u, RunProgram(Driver("ready-after-request" + arguments), 120000));
    EXPECT_EQ(0u, RunProgram(Driver("hang --ids \"" + idsPath + "\"" + arguments), 180000));
    DeleteFileA(idsPath.c_str());
    STAND_IN standIn;
    ASSERT_TRUE(StartStandIn("normal", &standIn));
    EXPECT_EQ(0u, RunProgram("\"" + GetProgramFolder() + "\\" TEST_WATCHER_NAME "\"", 120000));
    StopStandIn(&standIn);
    for (int number = 1; number <= 4; ++number) {
        ASSERT_TRUE(FileExists(DumpName(number))) << number;
    }
}

inline void ClientTest::ExpectOneCrashDump(const std::string& arguments, DWORD code, ULONGLONG leastDumpBytes)
{
    RemoveFolder(dumpFolder_);
    EXPECT_EQ(code, RunProgram(Driver(arguments), 120000));
    ExpectOnlyDumpOf(code, leastDumpBytes);
}

inline void ClientTest::ExpectOnlyDumpOf(DWORD code, ULONGLONG leastDumpBytes, bool inDriver)
{
    ASSERT_TRUE(FileExists(DumpName(1)));
    EXPECT_FALSE(FileExists(DumpName(2)));
    EXPECT_GE(ReadWholeFile(DumpName(1)).size(), leastDumpBytes);
    const CRASH_FACTS facts = ReadCrash(DumpName(1));
    ASSERT_TRUE(facts.Found);
    EXPECT_EQ(code, facts.Code);
    EXPECT_TRUE(facts.ThreadListed);
    EXPECT_EQ(inDriver, facts.InstructionInDriver);
}

// Waits for a started program to end and closes its handles; its exit code, or
// 0xDEADDEAD when it did not end in time.
inline DWORD WaitForExitCode(PROCESS_INFORMATION* program, DWORD timeoutMs)
{
    DWORD exitCode = 0xDEADDEAD;
    if (WaitForSingleObject(program->hProcess, timeoutMs) == WAIT_OBJECT_0) {
        GetExitCodeProcess(program->hProcess, &exitCode);
    }
    CloseHandle(program->hThread);
    CloseHandle(program->hProcess);
    return exitCode;
}

// Running watcher processes, all of them or only the children of `parentId`.
inline int CountWatchers(DWORD parentId = 0)
{
    int count = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return -1;
    }
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        if (lstrcmpiA(entry.szExeFile, TEST_WATCHER_NAME) == 0 &&
            (parentId == 0 || entry.th32ParentProcessID == parentId)) {
            ++count;
        }
    }
    CloseHandle(snapshot);
    return count;
}

// Polls for up to 20 s until `count` watchers (of `parentId`) run; the final count.
inline int WaitForWatcherCount(int count, DWORD parentId = 0)
{
    int now = CountWatchers(parentId);
    for (int i = 0; i < 200 && now != count; ++i) {
        Sleep(100);
        now = CountWatchers(parentId);
    }
    return now;
}

// The real watcher copied to `path` with `patch` applied to its PE headers.
inline bool CopyWatcherPatched(const std::string& path, void (*patch)(IMAGE_NT_HEADERS32* headers))
{
    std::string image = ReadWholeFile(GetProgramFolder() + "\\" TEST_WATCHER_NAME);
    if (image.size() < sizeof(IMAGE_DOS_HEADER)) {
        return false;
    }
    const IMAGE_DOS_HEADER* stub = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
    if (stub->e_lfanew <= 0 || static_cast<size_t>(stub->e_lfanew) + sizeof(IMAGE_NT_HEADERS32) > image.size()) {
        return false;
    }
    patch(reinterpret_cast<IMAGE_NT_HEADERS32*>(&image[static_cast<size_t>(stub->e_lfanew)]));
    FILE* file = fopen(path.c_str(), "wb");
    if (file == NULL) {
        return false;
    }
    const bool written = fwrite(image.data(), 1, image.size(), file) == image.size();
    return fclose(file) == 0 && written;
}
inline void MarkAsDll(IMAGE_NT_HEADERS32* headers)
{
    headers->FileHeader.Characteristics |= IMAGE_FILE_DLL;
}
inline void SpoilSignature(IMAGE_NT_HEADERS32* headers)
{
    headers->Signature = 0x00005850;  // "PX\0\0"
}
// The machine field alone says another architecture (the rest stays this one's).
inline void MarkForOtherMachine(IMAGE_NT_HEADERS32* headers)
{
    headers->FileHeader.Machine = headers->FileHeader.Machine == IMAGE_FILE_MACHINE_AMD64 ? IMAGE_FILE_MACHINE_I386
                                                                                          : IMAGE_FILE_MACHINE_AMD64;
}

inline std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::string text = ReadWholeFile(path);
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        // The driver writes in text mode: "\r\n".
        const size_t length = end > start && text[end - 1] == '\r' ? end - 1 - start : end - start;
        lines.push_back(text.substr(start, length));
        start = end + 1;
    }
    return lines;
}

// Each dump's exception code and thread, dump by dump, and whose it is: the dumped
// process (0 where the dump does not say) and whether its thread list holds the
// thread.
struct DUMP_EXCEPTION {
    ULONG32 Code;
    ULONG32 ThreadId;
    ULONG64 Eip;
    ULONG32 ProcessId;
    bool ThreadListed;
};

inline bool ReadDumpException(const std::string& path, DUMP_EXCEPTION* facts)
{
    DUMP_VIEW dump;
    if (!OpenDump(path, &dump)) {
        return false;
    }
    const MINIDUMP_EXCEPTION_STREAM* exception =
        static_cast<const MINIDUMP_EXCEPTION_STREAM*>(ReadStream(dump, ExceptionStream));
    const MINIDUMP_MISC_INFO* misc = static_cast<const MINIDUMP_MISC_INFO*>(ReadStream(dump, MiscInfoStream));
    const MINIDUMP_THREAD_LIST* threads = static_cast<const MINIDUMP_THREAD_LIST*>(ReadStream(dump, ThreadListStream));
    if (exception != NULL) {
        const CONTEXT* context =
            reinterpret_cast<const CONTEXT*>(static_cast<const char*>(dump.Base) + exception->ThreadContext.Rva);
        facts->Code = exception->ExceptionRecord.ExceptionCode;
        facts->ThreadId = exception->ThreadId;
        facts->Eip = GetInstructionPointer(*context);
        facts->ProcessId = misc != NULL ? misc->ProcessId : 0;
        facts->ThreadListed = false;
        for (ULONG32 i = 0; threads != NULL && i < threads->NumberOfThreads; ++i) {
            facts->ThreadListed = facts->ThreadListed || threads->Threads[i].ThreadId == exception->ThreadId;
        }
    }
    CloseDump(&dump);
    return exception != NULL;
}

// Runs a program with its output going to `outputPath`; its exit code, as RunProgram.
inline DWORD RunProgramWithOutput(const std::string& commandLine, const std::string& outputPath, DWORD timeoutMs)
{
    SECURITY_ATTRIBUTES inherited = {sizeof(SECURITY_ATTRIBUTES), NULL, TRUE};
    HANDLE output = CreateFileA(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, NULL);
    if (output == INVALID_HANDLE_VALUE) {
        return 0xDEADDEAD;
    }
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::string line = commandLine;
    PROCESS_INFORMATION program;
    DWORD exitCode = 0xDEADDEAD;
    if (CreateProcessA(NULL, &line[0], NULL, NULL, TRUE, 0, NULL, NULL, &startup, &program)) {
        exitCode = WaitForExitCode(&program, timeoutMs);
    }
    CloseHandle(output);
    return exitCode;
}

// A copy of `from` at `to` with `patch` applied at `offset` (a 32-bit value).
inline bool CopyWithPatch(const std::string& from, const std::string& to, size_t offset, ULONG32 value)
{
    std::string bytes = ReadWholeFile(from);
    if (offset + sizeof(value) > bytes.size()) {
        return false;
    }
    memcpy(&bytes[offset], &value, sizeof(value));
    FILE* file = fopen(to.c_str(), "wb");
    if (file == NULL) {
        return false;
    }
    const bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && written;
}

inline bool WriteBytes(const std::string& path, const std::string& bytes)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (file == NULL) {
        return false;
    }
    const bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && written;
}

// Where in a dump file the directory entry of `type` lies; 0 when it has none.
inline size_t FindDirectoryEntry(const std::string& dump, ULONG32 type)
{
    const MINIDUMP_HEADER* header = reinterpret_cast<const MINIDUMP_HEADER*>(dump.data());
    for (ULONG32 i = 0; i < header->NumberOfStreams; ++i) {
        const size_t at = header->StreamDirectoryRva + i * sizeof(MINIDUMP_DIRECTORY);
        if (reinterpret_cast<const MINIDUMP_DIRECTORY*>(dump.data() + at)->StreamType == type) {
            return at;
        }
    }
    return 0;
}

// Where the stream that ends last ends, by the dump's own directory.
inline size_t FindLastStreamEnd(const std::string& dump)
{
    const MINIDUMP_HEADER* header = reinterpret_cast<const MINIDUMP_HEADER*>(dump.data());
    size_t end = 0;
    for (ULONG32 i = 0; i < header->NumberOfStreams; ++i) {
        const MINIDUMP_DIRECTORY* entry = reinterpret_cast<const MINIDUMP_DIRECTORY*>(
            dump.data() + header->StreamDirectoryRva + i * sizeof(MINIDUMP_DIRECTORY));
        const size_t streamEnd = static_cast<size_t>(entry->Location.Rva) + entry->Location.DataSize;
        end = streamEnd > end ? streamEnd : end;
    }
    return end;
}

// The tool's output parsed; a JSON null when it is no JSON.
inline nlohmann::json ParseJson(const std::string& text)
{
    return nlohmann::json::parse(text, nullptr, false);
}

inline std::string ToUtf8(const std::wstring& text)
{
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), NULL, 0, NULL, NULL);
    std::string utf8(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &utf8[0], length, NULL, NULL);
    }
    return utf8;
}

// A copy of the dump `from` at `to` whose process path (the first module's name)
// has a quote, a backslash, a line break and an e with an acute accent in place of
// four of its characters; the path it now holds in `*path`.
inline bool WriteHostileProcessPath(const std::string& from, const std::string& to, std::wstring* path)
{
    std::string dump = ReadWholeFile(from);
    const size_t moduleEntry = FindDirectoryEntry(dump, ModuleListStream);
    if (moduleEntry == 0) {
        return false;
    }
    const RVA moduleList = reinterpret_cast<const MINIDUMP_DIRECTORY*>(dump.data() + moduleEntry)->Location.Rva;
    const MINIDUMP_MODULE* first =
        reinterpret_cast<const MINIDUMP_MODULE*>(dump.data() + moduleList + sizeof(ULONG32));
    const RVA nameRva = first->ModuleNameRva;
    const ULONG32 nameBytes = *reinterpret_cast<const ULONG32*>(dump.data() + nameRva);
    // A quote, a backslash, a line break, a letter outside ASCII, a terminal's
    // one-character escape (C1 CSI) with what would follow it, DEL, and the
    // Unicode line and paragraph separators.
    const wchar_t hostile[] = {L'"', L'\\', L'\n', 0xE9, 0x9B, L'3', L'1', L'm', 0x7F, 0x2028, 0x2029};
    const size_t count = sizeof(hostile) / sizeof(hostile[0]);
    const size_t at = 3;  // past "C:\"
    if (nameBytes / sizeof(wchar_t) < at + count + 1) {
        return false;
    }
    wchar_t* name = reinterpret_cast<wchar_t*>(&dump[nameRva + sizeof(ULONG32)]);
    memcpy(name + at, hostile, sizeof(hostile));
    path->assign(name, nameBytes / sizeof(wchar_t));
    return WriteBytes(to, dump);
}

// Annotations by key, UTF-8.
typedef std::map<std::string, std::string> ANNOTATIONS;

// The annotations that HandoffDriver's --annotate leaves set, by key (UTF-8).
// The driver's version resource (tests/HandoffDriver.rc).
const char DriverProduct[] = "Marovent Handoff Driver";
const char DriverVersion[] = "1.0.0";

inline std::map<std::string, std::string> DriverAnnotations()
{
    std::map<std::string, std::string> expected;
    expected["release"] = "1.2.3";
    expected["channel"] = "stable";
    expected["note"] = "a \"quote\", a \\ backslash,\na line break and caf\xc3\xa9";
    // Install's, from the driver's version resource.
    expected["prod"] = DriverProduct;
    expected["ver"] = DriverVersion;
    return expected;
}

// The fields an upload of a dump of DriverAnnotations() carries besides them: its
// product and version under the names the common servers read.
inline std::map<std::string, std::string> DriverUploadFields()
{
    std::map<std::string, std::string> fields = DriverAnnotations();
    fields["product"] = fields["ProductName"] = DriverProduct;
    fields["version"] = fields["Version"] = DriverVersion;
    fields["sentry[release]"] = std::string(DriverProduct) + "@" + DriverVersion;
    return fields;
}

inline std::string FromHex(const std::string& hex)
{
    std::string text;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        text += static_cast<char>(strtoul(hex.substr(i, 2).c_str(), NULL, 16));
    }
    return text;
}

// The annotations on one line of the driver's find-dumps: KEY=VALUE pairs in
// hexadecimal after the seven facts.
inline std::map<std::string, std::string> ParseLineAnnotations(const std::string& line)
{
    std::map<std::string, std::string> annotations;
    size_t at = 0;
    for (int field = 0; field < 7 && at != std::string::npos; ++field) {
        at = line.find(' ', at + 1);
    }
    while (at != std::string::npos) {
        const size_t next = line.find(' ', at + 1);
        const std::string pair = line.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        const size_t equals = pair.find('=');
        if (equals != std::string::npos) {
            annotations[FromHex(pair.substr(0, equals))] = FromHex(pair.substr(equals + 1));
        }
        at = next;
    }
    return annotations;
}

inline std::map<std::string, std::string> JsonAnnotations(const nlohmann::json& dump)
{
    std::map<std::string, std::string> annotations;
    if (dump.contains("annotations") && dump.at("annotations").is_object()) {
        for (auto it = dump.at("annotations").begin(); it != dump.at("annotations").end(); ++it) {
            annotations[it.key()] = it.value().get<std::string>();
        }
    }
    return annotations;
}

// Where the annotation block lies in a dump file: the two signature words followed
// by the version, and the entry size and count as written.
// Where a block's entries begin: its header is longer in a 64-bit process.
const size_t BlockEntriesOffset = offsetof(marovent::ANNOTATION_BLOCK, Entries);

inline size_t FindAnnotationBlock(const std::string& dump)
{
    const char signature[] = {'M', 'R', 'V', 'N', 'A', 'N', 'N', 'O'};
    for (size_t at = dump.find(signature, 0, 8); at != std::string::npos; at = dump.find(signature, at + 4, 8)) {
        const ULONG32* words = reinterpret_cast<const ULONG32*>(dump.data() + at);
        if (at + BlockEntriesOffset <= dump.size() && words[2] == marovent::AnnotationVersion && words[4] == 1104 &&
            words[5] == 64) {
            return at;
        }
    }
    return std::string::npos;
}

// Text as the UTF-16 bytes a version resource keeps it in.
inline std::string Utf16Bytes(const char* text)
{
    std::string bytes;
    for (const char* c = text; *c != '\0'; ++c) {
        bytes += *c;
        bytes += '\0';
    }
    return bytes;
}

// The driver's product name, and where its last letter stands in its UTF-16 form.
const char DriverProductName[] = "Marovent Handoff Driver";
const size_t DriverProductLastLetter = 2 * (sizeof(DriverProductName) - 2);

// Every copy of the driver's product name in `bytes` (an image, a dump) with its
// last letter made `letter`: another product of the same file name. False where
// there is none.
inline bool RenameDriverProduct(std::string* bytes, char letter)
{
    const std::string product = Utf16Bytes(DriverProductName);
    std::string renamed = product;
    renamed[DriverProductLastLetter] = letter;
    bool found = false;
    for (size_t at = bytes->find(product); at != std::string::npos; at = bytes->find(product, at + 1)) {
        bytes->replace(at, product.size(), renamed);
        found = true;
    }
    return found;
}

// Two programs of the driver's file name in folders of their own, made anew: the
// driver itself in `moved` (the same application installed elsewhere) and, in
// `other`, the driver with another product name. False where one could not be made.
inline bool MakeMovedAndOtherDrivers(const std::string& moved, const std::string& other)
{
    RemoveFolder(moved);
    RemoveFolder(other);
    const std::string driver = ReadWholeFile(GetProgramFolder() + "\\HandoffDriver.exe");
    std::string renamed = driver;
    return CreateDirectoryA(moved.c_str(), NULL) && CreateDirectoryA(other.c_str(), NULL) &&
           WriteBytes(moved + "\\HandoffDriver.exe", driver) && RenameDriverProduct(&renamed, 'z') &&
           WriteBytes(other + "\\HandoffDriver.exe", renamed);
}

inline ULONG32 WordAt(const std::string& bytes, size_t offset)
{
    ULONG32 word = 0;
    memcpy(&word, bytes.data() + offset, sizeof(word));
    return word;
}

inline ULONG64 QuadAt(const std::string& bytes, size_t offset)
{
    ULONG64 quad = 0;
    memcpy(&quad, bytes.data() + offset, sizeof(quad));
    return quad;
}

template <typename Value>
inline void Append(std::string* bytes, Value value)
{
    bytes->append(reinterpret_cast<const char*>(&value), sizeof(value));
}

template <typename Value>
inline void Put(std::string* bytes, size_t offset, Value value)
{
    memcpy(&(*bytes)[offset], &value, sizeof(value));
}

const ULONG32 Memory64ListStreamType = 9;

// Where the directory entry of the dump's stream of `type` lies; npos for none.
inline size_t FindStreamEntry(const std::string& dump, ULONG32 type)
{
    const ULONG32 count = WordAt(dump, 8);
    const ULONG32 directory = WordAt(dump, 12);
    for (ULONG32 i = 0; i < count; ++i) {
        if (WordAt(dump, directory + 12 * i) == type) {
            return directory + 12 * i;
        }
    }
    return std::string::npos;
}

// The dump with its memory list split at every page boundary of the process's
// memory in each range that holds any of the file's bytes [from, to): as Windows
// keeps an image's written and untouched data pages as regions of their own. The
// memory stays where it is; the new list is appended.
inline std::string SplitMemoryAcross(const std::string& dump, size_t from, size_t to)
{
    const size_t entry = FindStreamEntry(dump, Memory64ListStreamType);
    const ULONG32 list = WordAt(dump, entry + 8);
    const ULONG64 count = QuadAt(dump, list);
    const ULONG64 base = QuadAt(dump, list + 8);
    std::vector<std::pair<ULONG64, ULONG64>> ranges;  // start, size
    ULONG64 offset = base;
    for (ULONG64 i = 0; i < count; ++i) {
        const ULONG64 start = QuadAt(dump, list + 16 + 16 * i);
        const ULONG64 size = QuadAt(dump, list + 24 + 16 * i);
        if (offset < to && offset + size > from) {
            for (ULONG64 at = start; at < start + size;) {
                const ULONG64 next = std::min((at / 4096 + 1) * 4096, start + size);
                ranges.push_back(std::make_pair(at, next - at));
                at = next;
            }
        } else {
            ranges.push_back(std::make_pair(start, size));
        }
        offset += size;
    }
    std::string split = dump;
    const ULONG32 newList = static_cast<ULONG32>(split.size());
    Append<ULONG64>(&split, ranges.size());
    Append<ULONG64>(&split, base);
    for (const auto& range : ranges) {
        Append<ULONG64>(&split, range.first);
        Append<ULONG64>(&split, range.second);
    }
    Put<ULONG32>(&split, entry + 4, static_cast<ULONG32>(16 + 16 * ranges.size()));
    Put<ULONG32>(&split, entry + 8, newList);
    return split;
}

// The dump with its memory list replaced by one (not a full-memory dump's) that
// names the range holding the file's byte `at` at its own address again and
// again, until it claims more bytes than the file holds.
inline std::string RepeatMemory(const std::string& dump, size_t at)
{
    const size_t entry = FindStreamEntry(dump, Memory64ListStreamType);
    const ULONG32 list = WordAt(dump, entry + 8);
    ULONG64 offset = QuadAt(dump, list + 8);
    ULONG64 start = 0;
    ULONG64 size = 0;
    for (ULONG64 i = 0; i < QuadAt(dump, list) && size == 0; ++i) {
        const ULONG64 rangeSize = QuadAt(dump, list + 24 + 16 * i);
        if (at >= offset && at - offset < rangeSize) {
            start = QuadAt(dump, list + 16 + 16 * i);
            size = rangeSize;
        } else {
            offset += rangeSize;
        }
    }
    std::string repeated = dump;
    const ULONG64 times = dump.size() / size + 2;
    const ULONG32 memoryList = static_cast<ULONG32>(repeated.size());
    Append<ULONG32>(&repeated, static_cast<ULONG32>(times));
    for (ULONG64 i = 0; i < times; ++i) {
        Append<ULONG64>(&repeated, start);
        Append<ULONG32>(&repeated, static_cast<ULONG32>(size));
        Append<ULONG32>(&repeated, static_cast<ULONG32>(offset));
    }
    Put<ULONG64>(&repeated, 24, QuadAt(dump, 24) & ~static_cast<ULONG64>(MiniDumpWithFullMemory));
    Put<ULONG32>(&repeated, entry, MemoryListStream);
    Put<ULONG32>(&repeated, entry + 4, static_cast<ULONG32>(4 + 16 * times));
    Put<ULONG32>(&repeated, entry + 8, memoryList);
    return repeated;
}

// The dump as a watcher ended part-way leaves it: every stream before the memory
// written, the memory list's directory entry empty, the file ending there.
inline std::string CutBeforeMemory(const std::string& dump)
{
    const size_t entry = FindStreamEntry(dump, Memory64ListStreamType);
    const ULONG64 memory = QuadAt(dump, WordAt(dump, entry + 8) + 8);
    std::string cut = dump.substr(0, static_cast<size_t>(memory));
    Put<ULONG32>(&cut, entry, 0);
    Put<ULONG32>(&cut, entry + 4, 0);
    Put<ULONG32>(&cut, entry + 8, 0);
    return cut;
}

// A dump forged to be dear to read: `modules` modules each over the whole address
// space, `ranges` memory ranges of 16 bytes side by side (every fourth one empty),
// its memory full of the annotation block's first word.
inline std::string MakeCostlyDump(ULONG32 modules, ULONG32 ranges)
{
    const ULONG32 headerBytes = 32;
    const ULONG32 directoryBytes = 3 * 12;
    const ULONG32 exceptionBytes = 168;
    const std::wstring name = L"C:\\forged.exe";
    const ULONG32 nameRva = headerBytes + directoryBytes + exceptionBytes;
    const ULONG32 nameBytes = static_cast<ULONG32>(4 + name.size() * 2);
    const ULONG32 moduleRva = nameRva + nameBytes;
    const ULONG32 moduleBytes = 4 + modules * 108;
    const ULONG32 memoryListRva = moduleRva + moduleBytes;
    const ULONG32 memoryListBytes = 16 + ranges * 16;
    const ULONG64 memoryRva = memoryListRva + memoryListBytes;

    std::string dump;
    Append<ULONG32>(&dump, 0x504D444D);  // "MDMP"
    Append<ULONG32>(&dump, 0xA793);
    Append<ULONG32>(&dump, 3);
    Append<ULONG32>(&dump, headerBytes);
    Append<ULONG32>(&dump, 0);
    Append<ULONG32>(&dump, 1765000000);
    Append<ULONG64>(&dump, 2);  // full memory
    const ULONG32 directory[3][3] = {{6, exceptionBytes, headerBytes + directoryBytes},
                                     {4, moduleBytes, moduleRva},
                                     {Memory64ListStreamType, memoryListBytes, memoryListRva}};
    for (const auto& entry : directory) {
        for (ULONG32 word : entry) {
            Append<ULONG32>(&dump, word);
        }
    }
    std::string exception(exceptionBytes, '\0');
    Put<ULONG32>(&exception, 0, 1);            // thread
    Put<ULONG32>(&exception, 8, 0xC0000005);   // code
    dump += exception;
    Append<ULONG32>(&dump, static_cast<ULONG32>(name.size() * 2));
    dump.append(reinterpret_cast<const char*>(name.data()), name.size() * 2);
    Append<ULONG32>(&dump, modules);
    for (ULONG32 m = 0; m < modules; ++m) {
        std::string module(108, '\0');
        Put<ULONG64>(&module, 0, 0);           // base
        Put<ULONG32>(&module, 8, 0xFFFFFFFF);  // size
        Put<ULONG32>(&module, 20, nameRva);
        dump += module;
    }
    Append<ULONG64>(&dump, ranges);
    Append<ULONG64>(&dump, memoryRva);
    ULONG64 memoryBytes = 0;
    for (ULONG32 r = 0; r < ranges; ++r) {
        const ULONG64 size = r % 4 == 0 ? 0 : 16;
        Append<ULONG64>(&dump, 0x10000 + r * 16ULL);
        Append<ULONG64>(&dump, size);
        memoryBytes += size;
    }
    for (ULONG64 i = 0; i < memoryBytes / 4; ++i) {
        Append<ULONG32>(&dump, 0x4E56524D);
    }
    return dump;
}

// This user's upload record.
inline std::string GetUploadRecordPath()
{
    char local[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("LOCALAPPDATA", local, MAX_PATH);
    return std::string(local, length < MAX_PATH ? length : 0) + "\\MaroventCrashUploads\\uploads.txt";
}

// The line of this user's upload record for dump `number`, split at its tabs
// ("dump", key, state, tries, next try, id); empty when there is none.
inline std::vector<std::string> ReadRecordLine(int number)
{
    const std::string path = GetUploadRecordPath();
    for (const std::string& line : ReadLines(path)) {
        if (line.compare(0, 5 + std::to_string(number).size() + 1, "dump\t" + std::to_string(number) + "-") == 0) {
            std::vector<std::string> fields(1);
            for (char c : line) {
                if (c == '\t') {
                    fields.emplace_back();
                } else {
                    fields.back() += c;
                }
            }
            return fields;
        }
    }
    return std::vector<std::string>();
}

// Replaces this user's record line for dump `number` with `fields`.
inline bool RewriteRecordLine(int number, const std::vector<std::string>& fields)
{
    const std::string path = GetUploadRecordPath();
    std::string text;
    for (const std::string& line : ReadLines(path)) {
        if (line.compare(0, 5 + std::to_string(number).size() + 1, "dump\t" + std::to_string(number) + "-") == 0) {
            std::string joined;
            for (size_t i = 0; i < fields.size(); ++i) {
                joined += (i == 0 ? "" : "\t") + fields[i];
            }
            text += joined + "\n";
        } else {
            text += line + "\n";
        }
    }
    DeleteFileA(path.c_str());
    return WriteBytes(path, text);
}

// Where the process's `address` lies in a full dump's file; npos where its memory
// list does not hold it.
inline size_t FindMemoryOffset(const std::string& dump, ULONG64 address)
{
    const size_t entry = FindStreamEntry(dump, Memory64ListStreamType);
    const ULONG32 list = WordAt(dump, entry + 8);
    ULONG64 offset = QuadAt(dump, list + 8);
    for (ULONG64 i = 0; i < QuadAt(dump, list); ++i) {
        const ULONG64 start = QuadAt(dump, list + 16 + 16 * i);
        const ULONG64 size = QuadAt(dump, list + 24 + 16 * i);
        if (address >= start && address - start < size) {
            return static_cast<size_t>(offset + (address - start));
        }
        offset += size;
    }
    return std::string::npos;
}

// The file offset of the crashed thread's stack pointer in the dump's memory.
inline size_t FindCrashedStack(const std::string& dump)
{
    const size_t exception = WordAt(dump, FindStreamEntry(dump, ExceptionStream) + 8);
    const ULONG32 context = WordAt(dump, exception + 164);
#ifdef _WIN64
    return FindMemoryOffset(dump, QuadAt(dump, context + 152));  // Rsp
#else
    return FindMemoryOffset(dump, WordAt(dump, context + 196));  // Esp
#endif
}

// The dump with another user's annotation value planted as a second copy of the
// annotation block: a range of its memory that no reduce keeps (outside every
// module and every thread's stack) moved to start 8 bytes into the block, its
// bytes the block's own from there with the value "1.2.3" rewritten as "9.9.9".
// The file keeps its size, its streams and every byte a reduce copies; only the
// memory list now names the block's addresses twice. Empty where the dump has
// no such range.
inline std::string OverlapAnnotationBlock(const std::string& dump)
{
    const size_t block = FindAnnotationBlock(dump);
    if (block == std::string::npos) {
        return std::string();
    }
#ifdef _WIN64
    const ULONG64 blockAddress = WordAt(dump, block + 12) | (static_cast<ULONG64>(WordAt(dump, block + 24)) << 32);
#else
    const ULONG64 blockAddress = WordAt(dump, block + 12);
#endif
    const size_t extent = sizeof(marovent::ANNOTATION_BLOCK);
    std::vector<std::pair<ULONG64, ULONG64>> kept;  // [start, end) that a reduce may copy
    const size_t modules = WordAt(dump, FindStreamEntry(dump, ModuleListStream) + 8);
    for (ULONG32 m = 0; m < WordAt(dump, modules); ++m) {
        const ULONG64 base = QuadAt(dump, modules + 4 + 108 * m);
        kept.push_back({base, base + WordAt(dump, modules + 4 + 108 * m + 8)});
    }
    const size_t threads = WordAt(dump, FindStreamEntry(dump, ThreadListStream) + 8);
    for (ULONG32 t = 0; t < WordAt(dump, threads); ++t) {
        const ULONG64 start = QuadAt(dump, threads + 4 + 48 * t + 24);
        kept.push_back({start, start + WordAt(dump, threads + 4 + 48 * t + 32)});
    }
    const size_t list = WordAt(dump, FindStreamEntry(dump, Memory64ListStreamType) + 8);
    ULONG64 offset = QuadAt(dump, list + 8);
    for (ULONG64 r = 0; r < QuadAt(dump, list); ++r) {
        const ULONG64 start = QuadAt(dump, list + 16 + 16 * r);
        const ULONG64 size = QuadAt(dump, list + 24 + 16 * r);
        bool wanted = false;
        for (const auto& span : kept) {
            wanted = wanted || (start < span.second + 0x10000 && span.first < start + size + 0x10000);
        }
        if (!wanted && size >= extent) {
            std::string forged = dump;
            Put<ULONG64>(&forged, list + 16 + 16 * r, blockAddress + 8);
            std::string copy = dump.substr(block + 8, extent - 8);
            const size_t value = copy.find("1.2.3");
            if (value == std::string::npos) {
                return std::string();
            }
            copy.replace(value, 5, "9.9.9");
            forged.replace(static_cast<size_t>(offset), copy.size(), copy);
            return forged;
        }
        offset += size;
    }
    return std::string();
}

// A forged x86 dump of `threads` threads, whose contexts (200 bytes, as far as
// the stack pointer) are `kinds` records shared among them, each with its
// instruction pointer in a memory of `ranges` one-byte ranges, one every other
// byte; the stack pointers lie above all of it, in no range. `plain` makes the
// same file with one thread and one range holding as many bytes: a dump of the
// same size whose reduce is cheap.
inline std::string MakeManyThreadsDump(ULONG32 threads, ULONG32 kinds, ULONG32 ranges, bool plain)
{
    const ULONG64 base = 0x100000;
    const ULONG32 contextBytes = 200;
    std::string dump;
    Append<ULONG32>(&dump, 0x504D444D);
    Append<ULONG32>(&dump, 0xA793);
    Append<ULONG32>(&dump, 5);
    Append<ULONG32>(&dump, 32);
    Append<ULONG32>(&dump, 0);
    Append<ULONG32>(&dump, 1765000000);
    Append<ULONG64>(&dump, 2);  // full memory
    const size_t directory = dump.size();
    dump.append(5 * 12, '\0');
    auto stream = [&](int index, ULONG32 type, size_t at) {
        Put<ULONG32>(&dump, directory + 12 * index, type);
        Put<ULONG32>(&dump, directory + 12 * index + 4, static_cast<ULONG32>(dump.size() - at));
        Put<ULONG32>(&dump, directory + 12 * index + 8, static_cast<ULONG32>(at));
    };
    const size_t contexts = dump.size();
    for (ULONG32 k = 0; k < kinds; ++k) {
        std::string context(contextBytes, '\0');
        Put<ULONG32>(&context, 184, static_cast<ULONG32>(base + 2 * (k * ranges / kinds)));  // Eip
        Put<ULONG32>(&context, 196, static_cast<ULONG32>(base + 4 * ranges + 0x100000));   // Esp
        dump += context;
    }
    size_t at = dump.size();
    std::string exception(168, '\0');
    Put<ULONG32>(&exception, 0, 1);
    Put<ULONG32>(&exception, 8, 0xC0000005);
    Put<ULONG32>(&exception, 160, contextBytes);
    Put<ULONG32>(&exception, 164, static_cast<ULONG32>(contexts));
    dump += exception;
    stream(0, ExceptionStream, at);
    at = dump.size();
    Append<ULONG32>(&dump, 16);
    dump.append("C\0:\0\\\0f\0.\0e\0x\0e\0\0\0", 18);
    const size_t name = at;
    at = dump.size();
    Append<ULONG32>(&dump, 1);
    std::string module(108, '\0');
    Put<ULONG64>(&module, 0, 0x400000);
    Put<ULONG32>(&module, 8, 0x1000);
    Put<ULONG32>(&module, 20, static_cast<ULONG32>(name));
    dump += module;
    stream(1, ModuleListStream, at);
    at = dump.size();
    std::string system(56, '\0');  // x86: architecture 0
    dump += system;
    stream(2, SystemInfoStream, at);
    at = dump.size();
    const ULONG32 listed = plain ? 1 : threads;
    Append<ULONG32>(&dump, listed);
    for (ULONG32 t = 0; t < listed; ++t) {
        std::string thread(48, '\0');
        Put<ULONG32>(&thread, 0, t + 1);
        Put<ULONG32>(&thread, 40, contextBytes);
        Put<ULONG32>(&thread, 44, static_cast<ULONG32>(contexts + contextBytes * (t % kinds)));
        dump += thread;
    }
    if (plain) {
        dump.append((threads - 1) * 48, '\0');  // the same size, no thread
    }
    stream(3, ThreadListStream, at);
    at = dump.size();
    const ULONG32 memoryRanges = plain ? 1 : ranges;
    Append<ULONG64>(&dump, memoryRanges);
    const size_t memoryRva = at + 16 + 16 * static_cast<size_t>(ranges);
    Append<ULONG64>(&dump, memoryRva);
    for (ULONG32 r = 0; r < memoryRanges; ++r) {
        Append<ULONG64>(&dump, base + 2 * r);
        Append<ULONG64>(&dump, plain ? ranges : 1);
    }
    if (plain) {
        dump.append(16 * static_cast<size_t>(ranges - 1), '\0');
    }
    stream(4, Memory64ListStreamType, at);
    dump.append(ranges, 'M');
    return dump;
}

