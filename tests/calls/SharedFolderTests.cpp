// The library's calls on the shared dump folder: find, take and delete, trusting
// nothing in it.

#include "../ClientTestSupport.h"

// The application reads its dumps back from the shared folder, next to real dumps
// of itself (a crash, a requested dump, a hang dump) and of another program, and
// entries planted by other users: a truncated dump, random bytes, forged headers
// (a stream directory past the end, a stream count that overflows, no exception
// stream, a module count that overflows), a dump still held open for writing, and
// a name that is not one of the watcher's. Only its own three complete dumps are
// reported, newest first, with their facts; nothing is deleted; the tool lists the
// four complete dumps; take and delete act only on what find would report.
TEST_F(ClientTest, TheSharedFolderIsReadBackTrustingNothingInIt)
{
    const bool emulated = IsX86Emulated();
    const DWORD fault = emulated ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const std::string folder = GetProgramFolder();
    const std::string idsPath = folder + "\\shared.ids";
    MakeFourDumps("");
    if (HasFatalFailure()) {
        return;
    }

    const std::string real = ReadWholeFile(DumpName(1));
    const MINIDUMP_HEADER* header = reinterpret_cast<const MINIDUMP_HEADER*>(real.data());
    const size_t exceptionEntry = FindDirectoryEntry(real, ExceptionStream);
    const size_t moduleEntry = FindDirectoryEntry(real, ModuleListStream);
    ASSERT_NE(0u, exceptionEntry);
    ASSERT_NE(0u, moduleEntry);
    const ULONG32 moduleListRva = reinterpret_cast<const MINIDUMP_DIRECTORY*>(real.data() + moduleEntry)->Location.Rva;
    std::string noise(64 * 1024, '\0');
    for (size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    ASSERT_TRUE(WriteBytes(DumpName(10), real.substr(0, 4096)));
    ASSERT_TRUE(WriteBytes(DumpName(11), noise));
    ASSERT_TRUE(CopyWithPatch(DumpName(1), DumpName(12), offsetof(MINIDUMP_HEADER, StreamDirectoryRva),
                              static_cast<ULONG32>(real.size() + 100)));
    ASSERT_TRUE(CopyWithPatch(DumpName(1), DumpName(13), offsetof(MINIDUMP_HEADER, NumberOfStreams), 0xFFFFFFF0u));
    ASSERT_TRUE(CopyWithPatch(DumpName(1), DumpName(14), exceptionEntry, UnusedStream));
    ASSERT_TRUE(CopyWithPatch(DumpName(1), DumpName(15), moduleListRva, 0x7FFFFFFFu));
    ASSERT_TRUE(CopyWithPatch(DumpName(1), DumpName(16), 0, header->Signature));
    ASSERT_TRUE(CopyWithPatch(DumpName(2), dumpFolder_ + "\\MaroventTempFile017.dmp", 0, header->Signature));
    // Cut one byte short of the end of the stream that ends last.
    ASSERT_TRUE(WriteBytes(DumpName(18), real.substr(0, FindLastStreamEnd(real) - 1)));
    // The memory list's last range moved to run past the end of the address space.
    std::string wrapping = real;
    const size_t memory = WordAt(real, FindStreamEntry(real, Memory64ListStreamType) + 8);
    const size_t last = memory + 16 + 16 * static_cast<size_t>(QuadAt(real, memory) - 1);
    Put<ULONG64>(&wrapping, last, ~0ULL - QuadAt(real, last + 8) / 2);
    ASSERT_TRUE(WriteBytes(DumpName(19), wrapping));
    HANDLE beingWritten = CreateFileA(DumpName(16).c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0,
                                      NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, beingWritten);

    // The application's own three, newest first, with the facts the dumps hold.
    DeleteFileA(idsPath.c_str());
    EXPECT_EQ(0u, RunProgram(Driver("find-dumps --ids \"" + idsPath + "\""), 60000));
    const std::vector<std::string> lines = ReadLines(idsPath);
    ASSERT_EQ(3u, lines.size()) << ReadWholeFile(idsPath);
    const struct {
        int number;
        unsigned long kind;
        DWORD code;
        bool inDriver;
    } expected[] = {
        {3, MAROVENT_DUMP_HANG, MAROVENT_EXCEPTION_HANG, false},
        {2, MAROVENT_DUMP_REQUESTED, MAROVENT_EXCEPTION_REQUESTED, true},
        {1, MAROVENT_DUMP_CRASH, fault, true},
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        unsigned long number = 0, kind = 0, code = 0, thread = 0;
        unsigned long long offset = 0, size = 0;
        char module[MAX_PATH] = "";
        ASSERT_EQ(7, sscanf(lines[i].c_str(), "%lu %lu %lx %lu %259s %llu %llu", &number, &kind, &code, &thread,
                            module, &offset, &size));
        DUMP_EXCEPTION facts;
        ASSERT_TRUE(ReadDumpException(DumpName(expected[i].number), &facts));
        EXPECT_EQ(static_cast<unsigned long>(expected[i].number), number);
        EXPECT_EQ(expected[i].kind, kind);
        EXPECT_EQ(expected[i].code, code);
        EXPECT_EQ(facts.ThreadId, thread);
        EXPECT_EQ(ReadWholeFile(DumpName(expected[i].number)).size(), size);
        if (expected[i].inDriver) {
            EXPECT_EQ(0, lstrcmpiA("HandoffDriver.exe", module));
            EXPECT_LT(offset, 16ull << 20);
        } else {
            EXPECT_STRNE("-", module) << "the hung thread stands in no module";
        }
    }

    // The tool lists every complete dump in the folder, the other program's too,
    // as JSON that a parser reads.
    const std::string output = OwnFile("dumpinfo.txt");
    const std::string tool = "\"" + folder + "\\MaroventDumpInfo.exe\"";
    EXPECT_EQ(0u, RunProgramWithOutput(tool + " --json", output, 60000));
    const nlohmann::json listed = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(listed.is_array()) << ReadWholeFile(output);
    std::map<int, nlohmann::json> byNumber;
    for (const auto& dump : listed) {
        byNumber[dump.at("number").get<int>()] = dump;
    }
    ASSERT_EQ(4u, byNumber.size()) << listed.dump();
    ASSERT_EQ(4u, listed.size());
    for (int number = 1; number <= 3; ++number) {
        const nlohmann::json& dump = byNumber[number];
        EXPECT_EQ(DumpName(number), dump.at("path").get<std::string>());
        EXPECT_EQ(ReadWholeFile(DumpName(number)).size(), dump.at("size").get<size_t>());
        EXPECT_EQ(number == 1 ? "crash" : number == 2 ? "requested" : "hang", dump.at("kind").get<std::string>());
    }
    EXPECT_EQ("0xE0A00005", byNumber[3].at("code").get<std::string>());
    EXPECT_EQ("0xE0A00004", byNumber[2].at("code").get<std::string>());
    EXPECT_EQ("HandoffDriver.exe", byNumber[1].at("module").get<std::string>());
    EXPECT_EQ("crash", byNumber[4].at("kind").get<std::string>());
    const std::string otherProgram = byNumber[4].at("process").get<std::string>();
    EXPECT_EQ(0, lstrcmpiA("StandInApp.exe", otherProgram.substr(otherProgram.find_last_of('\\') + 1).c_str()));
    EXPECT_EQ(0u, RunProgramWithOutput(tool + " \"" + dumpFolder_ + "\"", output, 60000));
    // A row naming the fields, then a line each.
    ASSERT_EQ(5u, ReadLines(output).size()) << ReadWholeFile(output);
    EXPECT_EQ(0u, ReadLines(output)[0].find("number  written (UTC)  size  kind  code name  thread  module+offset"))
        << ReadLines(output)[0];
    // One application's dumps, by its executable's name or its path, without case.
    const struct {
        std::string app;
        std::vector<int> numbers;
    } apps[] = {{"standinapp.EXE", {4}},
                {"HandoffDriver.exe", {3, 2, 1}},
                {folder + "\\HandoffDriver.exe", {3, 2, 1}},
                {"Handoff", {}}};
    for (const auto& app : apps) {
        EXPECT_EQ(0u, RunProgramWithOutput(tool + " --json --app \"" + app.app + "\"", output, 60000));
        std::vector<int> numbers;
        for (const auto& dump : ParseJson(ReadWholeFile(output))) {
            numbers.push_back(dump.at("number").get<int>());
        }
        std::sort(numbers.rbegin(), numbers.rend());
        EXPECT_EQ(app.numbers, numbers) << "--app " << app.app;
    }
    // Where nothing matches, the text says so under its row of field names.
    EXPECT_EQ(0u, RunProgramWithOutput(tool + " --app Nothing.exe", output, 60000));
    ASSERT_EQ(2u, ReadLines(output).size()) << ReadWholeFile(output);
    EXPECT_EQ(0u, ReadLines(output)[1].find("no dumps in ")) << ReadLines(output)[1];
    EXPECT_NE(std::string::npos, ReadLines(output)[1].find(" of Nothing.exe")) << ReadLines(output)[1];
    // Every name camelCase, every offset a hex string.
    EXPECT_EQ(0u, RunProgramWithOutput(tool + " --json", output, 60000));
    for (const auto& dump : ParseJson(ReadWholeFile(output))) {
        EXPECT_TRUE(dump.contains("threadId") && !dump.contains("thread")) << dump.dump();
        EXPECT_EQ("0x", dump.at("offset").get<std::string>().substr(0, 2)) << dump.dump();
    }
    EXPECT_EQ(0u, RunProgramWithOutput(tool + " --help", output, 60000));
    EXPECT_EQ(0u, ReadWholeFile(output).find("usage: MaroventDumpInfo.exe")) << ReadWholeFile(output);
    EXPECT_EQ(1u, RunProgramWithOutput(tool + " \"" + dumpFolder_ + "\\no-such-folder\"", output, 60000));
    EXPECT_EQ(0u, ReadWholeFile(output).size());

    // A dump whose process path holds a quote, a backslash, a line break and a
    // letter outside ASCII (every local user may write such a dump): the JSON
    // gives the path back exactly, and the text output shows it on one line.
    const std::string hostileFolder = folder + "\\hostile-dumps";
    RemoveFolder(hostileFolder);
    CreateDirectoryA(hostileFolder.c_str(), NULL);
    std::wstring hostilePath;
    ASSERT_TRUE(WriteHostileProcessPath(DumpName(4), DumpFileName(hostileFolder, 1), &hostilePath));
    EXPECT_EQ(0u, RunProgramWithOutput(tool + " --json \"" + hostileFolder + "\"", output, 60000));
    const nlohmann::json hostile = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(hostile.is_array() && hostile.size() == 1) << ReadWholeFile(output);
    EXPECT_EQ(ToUtf8(hostilePath), hostile[0].at("process").get<std::string>());
    EXPECT_EQ(0u, RunProgramWithOutput(tool + " \"" + hostileFolder + "\"", output, 60000));
    ASSERT_EQ(2u, ReadLines(output).size()) << ReadWholeFile(output);
    const std::string line = ReadLines(output)[1];
    for (const char* escaped : {"\\x0a", "\\x9b31m", "\\x7f", "\\u2028\\u2029"}) {
        EXPECT_NE(std::string::npos, line.find(escaped)) << escaped << " in " << line;
    }
    for (const char* raw : {"\xc2\x9b", "\x7f", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
        EXPECT_EQ(std::string::npos, line.find(raw)) << "a control character reached the terminal raw";
    }
    // A folder of entries none of which is a complete dump: nothing listed, and
    // the tool says so with its exit code, and in a line under its row of names.
    DeleteFileA(DumpFileName(hostileFolder, 1).c_str());
    ASSERT_TRUE(WriteBytes(DumpFileName(hostileFolder, 2), noise));
    EXPECT_EQ(3u, RunProgramWithOutput(tool + " \"" + hostileFolder + "\"", output, 60000));
    ASSERT_EQ(2u, ReadLines(output).size()) << ReadWholeFile(output);
    EXPECT_EQ(0u, ReadLines(output)[1].find("no dumps in ")) << ReadLines(output)[1];
    RemoveFolder(hostileFolder);

    // Nothing was deleted or changed by looking.
    for (int number : {1, 2, 3, 4, 10, 11, 12, 13, 14, 15, 16, 18}) {
        EXPECT_TRUE(FileExists(DumpName(number))) << number;
    }
    EXPECT_EQ(real, ReadWholeFile(DumpName(1)));

    // Take and delete: only what find reports, and the copy is the dump.
    const std::string taken = folder + "\\taken.dmp";
    const std::string existing = folder + "\\existing.dmp";
    DeleteFileA(taken.c_str());
    ASSERT_TRUE(WriteBytes(existing, "keep me"));
    const std::string requested = ReadWholeFile(DumpName(2));
    struct {
        const char* what;
        std::string arguments;
        DWORD exitCode;
    } steps[] = {
        {"take a requested dump", "take-dump --number 2 --to \"" + taken + "\"", 0},
        {"take it again", "take-dump --number 2 --to \"" + taken + "2\"", 1},
        {"take onto a file that exists", "take-dump --number 1 --to \"" + existing + "\"", 1},
        {"take another program's dump", "take-dump --number 4 --to \"" + taken + "4\"", 1},
        {"take a truncated dump", "take-dump --number 10 --to \"" + taken + "10\"", 1},
        {"take a dump held for writing", "take-dump --number 16 --to \"" + taken + "16\"", 1},
        {"delete another program's dump", "delete-dump --number 4", 1},
        {"delete a forged dump", "delete-dump --number 12", 1},
        {"delete the hang dump", "delete-dump --number 3", 0},
        {"delete it again", "delete-dump --number 3", 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.exitCode, RunProgram(Driver(step.arguments), 60000));
    }
    CloseHandle(beingWritten);
    EXPECT_EQ(requested, ReadWholeFile(taken));
    EXPECT_FALSE(FileExists(DumpName(2)));
    EXPECT_FALSE(FileExists(DumpName(3)));
    for (const char* suffix : {"2", "4", "10", "16"}) {
        EXPECT_FALSE(FileExists(taken + suffix)) << suffix;
    }
    EXPECT_EQ("keep me", ReadWholeFile(existing));
    for (int number : {1, 4, 10, 11, 12, 13, 14, 15, 16}) {
        EXPECT_TRUE(FileExists(DumpName(number))) << number;
    }
    DeleteFileA(taken.c_str());
    DeleteFileA(existing.c_str());
    DeleteFileA(output.c_str());
    DeleteFileA(idsPath.c_str());
}

// The bounds of retention, over copies of a real dump of the application whose
// headers say they were written at other times (in an order unlike their numbers),
// beside another program's dump, a file of random bytes, and a dump of the
// application still being written (held open for writing, and the oldest of all).
// Each row keeps the newest dumps by written time that fit both bounds, the newest
// one always, and deletes the other dumps of the application; the prune neither
// deletes nor waits for the one being written, and touches nothing else.
// A take that runs out of memory part-way, after it made its copy's file, leaves
// no file behind and keeps no handle on the dump: the same process deletes it
// at once afterwards.
TEST_F(ClientTest, TheSharedFolderKeepsNothingOfAFailedTake)
{
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    RemoveFolder(dumpFolder_);
    EXPECT_EQ(fault, RunProgram(Driver("access-violation"), 120000));
    ASSERT_TRUE(FileExists(DumpName(1)));
    const std::string copy = OwnFile("taken.dmp");
    DeleteFileA(copy.c_str());
    EXPECT_EQ(0u, RunProgram(Driver("take-without-memory --number 1 --no-memory-over 524288 --to \"" + copy + "\""),
                             60000));
    EXPECT_FALSE(FileExists(copy)) << "the failed take left its copy";
    EXPECT_FALSE(FileExists(DumpName(1))) << "the dump was held after the failed take";
    DeleteFileA(copy.c_str());
}

namespace {

// Forgets which crash dumps the last-run call reported (the files beside this
// user's upload record). False where the user has no local application-data folder.
bool ForgetSeenDumps()
{
    char local[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("LOCALAPPDATA", local, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return false;
    }
    RemoveFolder(std::string(local) + "\\MaroventCrashUploads\\seen");
    return true;
}

// How many files of what was seen the last-run call keeps.
int CountSeenFiles()
{
    char local[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("LOCALAPPDATA", local, MAX_PATH);
    int count = 0;
    WIN32_FIND_DATAA entry;
    HANDLE search = length > 0 && length < MAX_PATH
                        ? FindFirstFileA((std::string(local) + "\\MaroventCrashUploads\\seen\\*.seen").c_str(), &entry)
                        : INVALID_HANDLE_VALUE;
    if (search != INVALID_HANDLE_VALUE) {
        do {
            ++count;
        } while (FindNextFileA(search, &entry));
        FindClose(search);
    }
    return count;
}

}  // namespace

// "Did the last run crash?" is answered once per crash, across starts: a crash is
// reported by the next start only, with its dump's number (the newest when two
// crashes came between starts), a requested dump is no crash, and the find call
// tells the reported dumps from the new ones.
TEST_F(ClientTest, TheSharedFolderTellsTheLastRunCrashedOncePerCrash)
{
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const std::string output = OwnFile("last-run.txt");
    const std::string idsPath = OwnFile("dumps.ids");
    ASSERT_TRUE(ForgetSeenDumps());
    RemoveFolder(dumpFolder_);
    auto ask = [&]() {
        EXPECT_EQ(0u, RunProgramWithOutput(Driver("last-run-crashed"), output, 60000));
        const std::vector<std::string> lines = ReadLines(output);
        return lines.empty() ? std::string("?") : lines[0];
    };
    auto seen = [&]() {
        std::string flags;
        DeleteFileA(idsPath.c_str());
        EXPECT_EQ(0u, RunProgram(Driver("find-dumps --ids \"" + idsPath + "\""), 60000));
        for (const std::string& line : ReadLines(idsPath)) {
            const size_t at = line.find(" seen:");
            flags += at == std::string::npos ? '?' : line[at + 6];
        }
        return flags;  // newest first
    };
    EXPECT_EQ("0 0 3", ask()) << "no dump was ever written: ERROR_PATH_NOT_FOUND";
    EXPECT_EQ(fault, RunProgram(Driver("access-violation"), 120000));
    EXPECT_EQ("0", seen());
    EXPECT_EQ("1 1 0", ask());
    EXPECT_EQ("1", seen());
    EXPECT_EQ("0 0 0", ask()) << "the same crash reported twice";
    EXPECT_EQ(0u, RunProgram(Driver("ready-after-request"), 120000));
    EXPECT_EQ("0 0 0", ask()) << "a requested dump reported as a crash";
    EXPECT_EQ(fault, RunProgram(Driver("access-violation"), 120000));
    EXPECT_EQ(fault, RunProgram(Driver("access-violation"), 120000));
    EXPECT_EQ("1 4 0", ask()) << "not the newest of two crashes";
    EXPECT_EQ("0 0 0", ask());
    // Another user who moves the crash's header time by a second makes no new
    // crash of it, at this start or the next: a crash counts under the key this
    // user's watcher vouched for it by.
    std::string moved = ReadWholeFile(DumpName(4));
    ASSERT_FALSE(moved.empty());
    Put<ULONG32>(&moved, 20, WordAt(moved, 20) + 1);
    ASSERT_TRUE(DeleteFileA(DumpName(4).c_str()));
    ASSERT_TRUE(WriteBytes(DumpName(4), moved));
    EXPECT_EQ("0 0 0", ask()) << "a crash reported again for its header's time";
    EXPECT_EQ("0 0 0", ask());
    // A number used again by crash after crash keeps one file of what was seen:
    // the newest dump's.
    RemoveFolder(dumpFolder_);
    const std::string taken = OwnFile("taken.dmp");
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(fault, RunProgram(Driver("access-violation"), 120000));
        EXPECT_EQ("1 1 0", ask()) << "round " << round;
        DeleteFileA(taken.c_str());
        ASSERT_EQ(0u, RunProgram(Driver("take-dump --number 1 --to \"" + taken + "\""), 60000));
    }
    EXPECT_LE(CountSeenFiles(), 1) << "what was seen of dumps taken long ago is still kept";
    DeleteFileA(taken.c_str());
    DeleteFileA(output.c_str());
}

// An application is known by its executable's file name with its version
// resource's product name, wherever it is installed: a copy of the driver in
// another folder finds, reports and prunes the dumps that the driver wrote, while
// a program of the same file name with another product name sees none of them,
// and the driver in its own folder still finds its own. A dump whose version
// resource was forged or damaged before the watcher read it (a copy vouched for
// as the watcher vouches for the dump it has just written) is marked with no
// product, so it is no dump of the moved driver's, and costs nothing to read.
TEST_F(ClientTest, TheSharedFolderFollowsAnApplicationThatMoved)
{
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    ASSERT_TRUE(ForgetSeenDumps());
    RemoveFolder(dumpFolder_);
    const std::string home = GetProgramFolder();
    const std::string moved = OwnFile("moved");
    const std::string other = OwnFile("other");
    // Another product of the same file name: the driver with the last letter of
    // its product name changed.
    ASSERT_TRUE(MakeMovedAndOtherDrivers(moved, other));
    const std::string product = Utf16Bytes(DriverProductName);
    const size_t lastLetter = DriverProductLastLetter;

    EXPECT_EQ(fault, RunProgram(Driver("access-violation"), 120000));
    EXPECT_EQ(fault, RunProgram(Driver("access-violation"), 120000));
    ASSERT_TRUE(FileExists(DumpName(2)));
    // Copies of dump 2 whose version resource lies (numbers 10 on): never the
    // moved driver's, and no harm to read; the driver in its own folder knows them
    // by their path.
    const std::string real = ReadWholeFile(DumpName(2));
    // Every copy of the driver's product name in the dump (the image's resource is
    // one; the process's memory holds others), with the version block around it
    // and its ProductName node: each forgery changes them all alike.
    struct SITE {
        size_t root;
        size_t text;
        size_t name;
    };
    // A copy with no version block just before it (the name as a string the
    // process holds) only has its letter changed.
    std::vector<SITE> sites;
    size_t blocks = 0;
    for (size_t name = real.find(product); name != std::string::npos; name = real.find(product, name + 1)) {
        const size_t key = real.rfind(Utf16Bytes("VS_VERSION_INFO"), name);
        const size_t root = key != std::string::npos && name - key < 0x10000 ? key - 6 : std::string::npos;
        const size_t text =
            root != std::string::npos ? real.rfind(Utf16Bytes("ProductName"), name) - 6 : std::string::npos;
        if (root != std::string::npos) {
            ASSERT_LT(root, text);
            ++blocks;
        }
        sites.push_back({root, text, name});
    }
    ASSERT_NE(0u, blocks);
    // The executable's image in the dump's memory: its data directories, and the
    // version resource's data entry, found as the loader finds them.
    const size_t modules = WordAt(real, FindStreamEntry(real, ModuleListStream) + 8);
    const ULONG64 base = QuadAt(real, modules + 4);
    const size_t headers = FindMemoryOffset(real, base);
    ASSERT_NE(std::string::npos, headers);
    const size_t optional = headers + WordAt(real, headers + 0x3C) + 24;
    const bool plus = static_cast<WORD>(WordAt(real, optional)) == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    const size_t slots = optional + (plus ? 108 : 92);  // NumberOfRvaAndSizes, then the directories
    const size_t resourceSlot = slots + 4 + IMAGE_DIRECTORY_ENTRY_RESOURCE * 8;
    const ULONG64 resources = base + WordAt(real, resourceSlot);
    auto firstEntry = [&](ULONG32 directory, ULONG32 id) {
        const size_t at = FindMemoryOffset(real, resources + directory);
        const ULONG32 counts = WordAt(real, at + 12);
        for (ULONG32 e = 0; e < (counts & 0xFFFF) + (counts >> 16); ++e) {
            const ULONG32 name = WordAt(real, at + 16 + 8 * e);
            if ((name & 0x80000000) == 0 && (id == 0 || name == id)) {
                return WordAt(real, at + 16 + 8 * e + 4) & 0x7FFFFFFF;
            }
        }
        return 0xFFFFFFFFu;
    };
    const ULONG32 versionEntry =
        firstEntry(firstEntry(firstEntry(0, 16 /* RT_VERSION */), 0), 0);  // its first name, its first language
    ASSERT_NE(0xFFFFFFFFu, versionEntry);
    const struct {
        const char* what;
        std::function<void(std::string*, const SITE&)> forge;  // at each version block
        std::function<void(std::string*)> forgeImage;          // or once, in the image's headers
    } forgeries[] = {
        {"another product name", [&](std::string* d, const SITE& at) { (*d)[at.name + lastLetter] = 'z'; }, NULL},
        {"a root shorter than its header", [](std::string* d, const SITE& at) { Put<WORD>(d, at.root, 5); }, NULL},
        {"a root longer than its resource", [](std::string* d, const SITE& at) { Put<WORD>(d, at.root, 0xFFFF); },
         NULL},
        {"the product's node past its table", [](std::string* d, const SITE& at) { Put<WORD>(d, at.text, 0xFFF0); },
         NULL},
        {"the product's key without its end", [](std::string* d, const SITE& at) { Put<WORD>(d, at.text, 6 + 22); },
         NULL},
        {"the product's key named otherwise", [](std::string* d, const SITE& at) { (*d)[at.text + 6] = 'Q'; }, NULL},
        {"a root of another key", [](std::string* d, const SITE& at) { (*d)[at.root + 6] = 'W'; }, NULL},
        {"no slot for the resources declared", NULL, [&](std::string* d) { Put<ULONG32>(d, slots, 2); }},
        {"the version's data entry past the resource directory", NULL,
         [&](std::string* d) { Put<ULONG32>(d, resourceSlot + 4, versionEntry + 8); }},
    };
    const size_t forgeryCount = sizeof(forgeries) / sizeof(forgeries[0]);
    const std::string output = OwnFile("output.txt");
    auto run = [&](const std::string& folder, const std::string& arguments) {
        EXPECT_EQ(0u, RunProgramWithOutput("\"" + folder + "\\HandoffDriver.exe\" " + arguments, output, 60000));
        const std::vector<std::string> lines = ReadLines(output);
        return lines.empty() ? std::string() : lines[0];
    };
    for (size_t i = 0; i < forgeryCount; ++i) {
        std::string forged = real;
        for (const SITE& at : sites) {
            if (forgeries[i].forge && (at.root != std::string::npos || i == 0)) {
                forgeries[i].forge(&forged, at);
            }
        }
        if (forgeries[i].forgeImage) {
            forgeries[i].forgeImage(&forged);
        }
        ASSERT_NE(real, forged) << forgeries[i].what;
        const int number = 10 + static_cast<int>(i);
        ASSERT_TRUE(WriteBytes(DumpName(number), forged)) << forgeries[i].what;
        EXPECT_EQ("", run(home, "vouch-dump --number " + std::to_string(number))) << forgeries[i].what;
    }
    const std::string idsPath = OwnFile("dumps.ids");
    auto find = [&](const std::string& folder) {
        DeleteFileA(idsPath.c_str());
        run(folder, "find-dumps --ids \"" + idsPath + "\"");
        std::vector<int> listed;
        for (const std::string& line : ReadLines(idsPath)) {
            listed.push_back(atoi(line.c_str()));
        }
        std::sort(listed.begin(), listed.end());
        std::string numbers;
        for (int number : listed) {
            numbers += (numbers.empty() ? "" : " ") + std::to_string(number);
        }
        return numbers;
    };
    EXPECT_EQ("1 2", find(moved));
    EXPECT_EQ("10", find(other)) << "only the dump that names its product is the other product's";
    EXPECT_EQ("1 2 10 11 12 13 14 15 16 17 18", find(home));
    // The tool, given the executable's full path, lists what that application finds.
    auto listTool = [&](const std::string& folder) {
        EXPECT_EQ(0u, RunProgramWithOutput("\"" + home + "\\MaroventDumpInfo.exe\" --json --app \"" + folder +
                                               "\\HandoffDriver.exe\"",
                                           output, 60000));
        std::vector<int> listed;
        for (const auto& dump : ParseJson(ReadWholeFile(output))) {
            listed.push_back(dump.at("number").get<int>());
        }
        std::sort(listed.begin(), listed.end());
        std::string numbers;
        for (int number : listed) {
            numbers += (numbers.empty() ? "" : " ") + std::to_string(number);
        }
        return numbers;
    };
    EXPECT_EQ("1 2", listTool(moved)) << "the tool does not follow the moved application";
    EXPECT_EQ("10", listTool(other));
    EXPECT_EQ("1 2 10 11 12 13 14 15 16 17 18", listTool(home));
    for (size_t i = 0; i < forgeryCount; ++i) {
        DeleteFileA(DumpName(10 + static_cast<int>(i)).c_str());
    }
    EXPECT_EQ("0 0 0", run(other, "last-run-crashed"));
    EXPECT_EQ("1 2 0", run(moved, "last-run-crashed"));
    EXPECT_EQ("0", run(other, "prune-dumps --retention 1 0"));
    EXPECT_TRUE(FileExists(DumpName(1)));
    EXPECT_EQ("1", run(moved, "prune-dumps --retention 1 0"));
    EXPECT_FALSE(FileExists(DumpName(1)));
    EXPECT_EQ("2", find(home));
    DeleteFileA(output.c_str());
    DeleteFileA(idsPath.c_str());
    RemoveFolder(moved);
    RemoveFolder(other);
}
