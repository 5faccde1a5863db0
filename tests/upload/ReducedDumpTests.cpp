// Reduced dumps: small, whole, and costing what their dump's size allows.

#include "../ClientTestSupport.h"

// The reduced dump of a crash: small whatever the full one holds, and the same
// crash to the system's own reader (exception, thread, modules, the memory at the
// fault), to the tool (annotations included) and, through a fixture, to LLDB
// (a requested dump's reduced dump, stopped in the function that asked, called
// from main). Made new only, never over a file; refused for a dump cut short.
TEST_F(ClientTest, ReducedDumpsAreSmallAndWhole)
{
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const std::string folder = GetProgramFolder();
    const std::string reduced = OwnFile("reduced.dmp");
    DeleteFileA(reduced.c_str());
    EXPECT_EQ(fault, RunProgram(Driver("access-violation --annotate"), 120000));
    EXPECT_EQ(0u, RunProgram(Driver("reduce-dump --number 1 --to \"" + reduced + "\""), 60000));
    const std::string full = ReadWholeFile(DumpName(1));
    const std::string small = ReadWholeFile(reduced);
    ASSERT_FALSE(small.empty());
    EXPECT_LT(small.size(), 1024u * 1024u) << "the reduced dump grows with the process";
    EXPECT_LT(small.size() * 20, full.size());

    DUMP_VIEW fullView;
    DUMP_VIEW smallView;
    ASSERT_TRUE(OpenDump(DumpName(1), &fullView));
    ASSERT_TRUE(OpenDump(reduced, &smallView));
    const auto* fullException = static_cast<const MINIDUMP_EXCEPTION_STREAM*>(ReadStream(fullView, ExceptionStream));
    const auto* smallException = static_cast<const MINIDUMP_EXCEPTION_STREAM*>(ReadStream(smallView, ExceptionStream));
    const auto* fullThreads = static_cast<const MINIDUMP_THREAD_LIST*>(ReadStream(fullView, ThreadListStream));
    const auto* smallThreads = static_cast<const MINIDUMP_THREAD_LIST*>(ReadStream(smallView, ThreadListStream));
    const auto* memory = static_cast<const MINIDUMP_MEMORY_LIST*>(ReadStream(smallView, MemoryListStream));
    const auto* system = static_cast<const MINIDUMP_SYSTEM_INFO*>(ReadStream(smallView, SystemInfoStream));
    ASSERT_TRUE(fullException && smallException && fullThreads && smallThreads && memory && system);
    EXPECT_EQ(fullException->ThreadId, smallException->ThreadId);
    EXPECT_EQ(fullException->ExceptionRecord.ExceptionCode, smallException->ExceptionRecord.ExceptionCode);
    EXPECT_EQ(fullException->ExceptionRecord.ExceptionAddress, smallException->ExceptionRecord.ExceptionAddress);
    EXPECT_EQ(fullException->ThreadContext.DataSize, smallException->ThreadContext.DataSize);
    EXPECT_EQ(0, memcmp(static_cast<const char*>(fullView.Base) + fullException->ThreadContext.Rva,
                        static_cast<const char*>(smallView.Base) + smallException->ThreadContext.Rva,
                        smallException->ThreadContext.DataSize))
        << "the crash's context";
    EXPECT_EQ(fullThreads->NumberOfThreads, smallThreads->NumberOfThreads);
    EXPECT_EQ(GetModuleNames(fullView), GetModuleNames(smallView));
    EXPECT_EQ(PROCESSOR_ARCHITECTURE_INTEL, system->ProcessorArchitecture);
    EXPECT_EQ(0u, GetDumpHeader(smallView)->Flags & MiniDumpWithFullMemory);
    bool faultHeld = false;
    for (ULONG32 i = 0; i < memory->NumberOfMemoryRanges; ++i) {
        const MINIDUMP_MEMORY_DESCRIPTOR& range = memory->MemoryRanges[i];
        faultHeld = faultHeld || (smallException->ExceptionRecord.ExceptionAddress >= range.StartOfMemoryRange &&
                                  smallException->ExceptionRecord.ExceptionAddress - range.StartOfMemoryRange <
                                      range.Memory.DataSize);
    }
    EXPECT_TRUE(faultHeld) << "no memory around the faulting instruction";
    const int crashedThread = static_cast<int>(fullException->ThreadId);
    CloseDump(&fullView);
    CloseDump(&smallView);

    // The folder's own reader, through the tool: the same crash, its annotations.
    const std::string apart = folder + "\\reduced-apart";
    const std::string output = OwnFile("dumpinfo.txt");
    RemoveFolder(apart);
    CreateDirectoryA(apart.c_str(), NULL);
    ASSERT_TRUE(WriteBytes(DumpFileName(apart, 1), small));
    EXPECT_EQ(0u, RunProgramWithOutput("\"" + folder + "\\MaroventDumpInfo.exe\" --json \"" + apart + "\"", output,
                                       60000));
    const nlohmann::json listed = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(listed.is_array() && listed.size() == 1) << ReadWholeFile(output);
    EXPECT_EQ(DriverAnnotations(), JsonAnnotations(listed[0]));
    EXPECT_EQ(crashedThread, listed[0].at("threadId").get<int>());
    RemoveFolder(apart);

    // Never over a file that is there; the tool's option writes the same bytes.
    EXPECT_EQ(1u, RunProgram(Driver("reduce-dump --number 1 --to \"" + reduced + "\""), 60000));
    EXPECT_EQ(small, ReadWholeFile(reduced)) << "a reduced dump written over another file";
    const std::string byTool = OwnFile("by-tool.dmp");
    DeleteFileA(byTool.c_str());
    EXPECT_EQ(0u, RunProgramWithOutput("\"" + folder + "\\MaroventDumpInfo.exe\" --reduce 1 \"" + byTool + "\"",
                                       output, 60000));
    EXPECT_EQ(small, ReadWholeFile(byTool));
    DeleteFileA(byTool.c_str());
    DeleteFileA(output.c_str());

    // A dump cut before its memory makes no reduced dump, and leaves no file.
    ASSERT_TRUE(WriteBytes(DumpName(2), CutBeforeMemory(full)));
    const std::string cut = OwnFile("cut.dmp");
    DeleteFileA(cut.c_str());
    EXPECT_EQ(1u, RunProgram(Driver("reduce-dump --number 2 --to \"" + cut + "\""), 60000));
    EXPECT_FALSE(FileExists(cut));
    DeleteFileA(reduced.c_str());

    // For LLDB: a requested dump's reduced dump.
    RemoveFolder(dumpFolder_);
    EXPECT_EQ(0u, RunProgram(Driver("ready-after-request"), 120000));
    CreateDirectoryA((folder + "\\dumps").c_str(), NULL);
    const std::string kept = folder + "\\dumps\\reduced-requested.dmp";
    DeleteFileA(kept.c_str());
    EXPECT_EQ(0u, RunProgram(Driver("reduce-dump --number 1 --to \"" + kept + "\""), 60000));
}

// A reduce, and the tool's listing, cost what the dump's size allows, whatever
// its counts claim: a forged dump of 20.9 MB, 60,000 threads whose records are
// 1,024 shared ones, each looked up among 2^20 one-byte memory ranges (its stack
// among the quarter of a million pieces kept around the instructions), costs
// about what a plain dump of the same size does (medians of three runs taken in
// turn: a single pair of timings is noise on a loaded machine; the forged one
// took twelve times as long while each record and range was a read of its own,
// and fifty times with the pieces searched one by one), and
// never makes a reduced dump larger than itself (nor one over 16 MiB).
TEST_F(ClientTest, ReducedDumpsOfForgedDumpsCostTheirSize)
{
    const std::string folder = GetProgramFolder();
    const std::string apart = folder + "\\forged-apart";
    RemoveFolder(apart);
    CreateDirectoryA(apart.c_str(), NULL);
    const std::string reduced = OwnFile("reduced.dmp");
    const std::string tool = "\"" + folder + "\\MaroventDumpInfo.exe\" ";
    auto reduce = [&](const std::string& dump, DWORD* tookMs) {
        DeleteFileA(DumpFileName(apart, 1).c_str());
        DeleteFileA(reduced.c_str());
        EXPECT_TRUE(WriteBytes(DumpFileName(apart, 1), dump));
        const DWORD started = GetTickCount();
        RunProgram(tool + "--reduce 1 \"" + reduced + "\" \"" + apart + "\"", 600000);
        *tookMs = GetTickCount() - started;
        return ReadWholeFile(reduced);
    };
    const std::string plain = MakeManyThreadsDump(60000, 1024, 1 << 20, true);
    const std::string forged = MakeManyThreadsDump(60000, 1024, 1 << 20, false);
    ASSERT_EQ(plain.size(), forged.size());
    const struct {
        const char* what;
        std::string arguments;  // the tool's, before the folder
    } steps[] = {{"reduced", "--reduce 1 \"" + reduced + "\""}, {"listed", "--json"}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        std::vector<DWORD> plainMs;
        std::vector<DWORD> forgedMs;
        for (int run = 0; run < 3; ++run) {
            for (const std::string* dump : {&plain, &forged}) {
                DeleteFileA(DumpFileName(apart, 1).c_str());
                DeleteFileA(reduced.c_str());
                ASSERT_TRUE(WriteBytes(DumpFileName(apart, 1), *dump));
                const DWORD started = GetTickCount();
                EXPECT_LE(RunProgramWithOutput(tool + step.arguments + " \"" + apart + "\"", OwnFile("listed.txt"),
                                               600000),
                          1u);
                (dump == &plain ? plainMs : forgedMs).push_back(GetTickCount() - started);
            }
        }
        std::sort(plainMs.begin(), plainMs.end());
        std::sort(forgedMs.begin(), forgedMs.end());
        // A process start each, the same for both; the forgery's lists cost some
        // work of their own (7 times the plain dump under qemu, 5 natively), a
        // cost that grew with the records and ranges, not the size, 50 times.
        EXPECT_LT(forgedMs[1], 8 * plainMs[1] + 2000) << "plain " << plainMs[1] << " ms, forged " << forgedMs[1]
                                                      << " ms (medians)";
    }
    DWORD tookMs = 0;
    EXPECT_FALSE(reduce(plain, &tookMs).empty()) << "the plain dump was not reduced";
    const std::string fromForged = reduce(forged, &tookMs);
    EXPECT_LE(fromForged.size(), forged.size()) << "a reduced dump larger than its dump";
    DeleteFileA(OwnFile("listed.txt").c_str());

    // 1,100 distinct contexts of 16 KiB: a dump of 18 MB whose every record fits
    // its bound, but whose reduced dump would pass 16 MiB.
    std::string large = MakeManyThreadsDump(1100, 1, 16, false);
    const size_t threadList = WordAt(large, FindStreamEntry(large, ThreadListStream) + 8);
    for (ULONG32 t = 0; t < 1100; ++t) {
        const ULONG32 rva = static_cast<ULONG32>(large.size());
        std::string context(16 * 1024, '\0');
        Put<ULONG32>(&context, 196, 0x900000);
        large += context;
        Put<ULONG32>(&large, threadList + 4 + 48 * t + 40, 16 * 1024);
        Put<ULONG32>(&large, threadList + 4 + 48 * t + 44, rva);
    }
    const std::string fromLarge = reduce(large, &tookMs);
    EXPECT_LE(fromLarge.size(), 16u * 1024 * 1024) << "the reduced dump passed its bound";
    RemoveFolder(apart);
    DeleteFileA(reduced.c_str());
}

// What a reduced dump keeps of each thread's stack: the crashed thread's first,
// whatever the others hold (81 threads 300 KiB deep would take more than the 4 MiB
// of all stacks), at most 64 KiB of any, and the memory on both sides of the
// faulting instruction.
TEST_F(ClientTest, ReducedDumpsKeepTheCrashedStackFirst)
{
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const std::string reduced = OwnFile("deep.dmp");
    DeleteFileA(reduced.c_str());
    EXPECT_EQ(fault, RunProgram(Driver("access-violation --deep-threads 81"), 120000));
    ASSERT_EQ(0u, RunProgram(Driver("reduce-dump --number 1 --to \"" + reduced + "\""), 60000));
    DUMP_VIEW view;
    ASSERT_TRUE(OpenDump(reduced, &view));
    const auto* exception = static_cast<const MINIDUMP_EXCEPTION_STREAM*>(ReadStream(view, ExceptionStream));
    const auto* threads = static_cast<const MINIDUMP_THREAD_LIST*>(ReadStream(view, ThreadListStream));
    const auto* memory = static_cast<const MINIDUMP_MEMORY_LIST*>(ReadStream(view, MemoryListStream));
    ASSERT_TRUE(exception && threads && memory);
    EXPECT_GE(threads->NumberOfThreads, 82u);
    ULONG32 crashedStack = 0;
    ULONG32 fullStacks = 0;
    for (ULONG32 t = 0; t < threads->NumberOfThreads; ++t) {
        const MINIDUMP_THREAD& thread = threads->Threads[t];
        EXPECT_LE(thread.Stack.Memory.DataSize, 64u * 1024) << "thread " << thread.ThreadId;
        fullStacks += thread.Stack.Memory.DataSize == 64u * 1024 ? 1 : 0;
        crashedStack = thread.ThreadId == exception->ThreadId ? thread.Stack.Memory.DataSize : crashedStack;
    }
    EXPECT_GT(crashedStack, 0u) << "the crashed thread kept no stack";
    EXPECT_GE(fullStacks, 60u) << "the deep threads kept less than their share";
    ULONG64 stackBytes = 0;
    for (ULONG32 t = 0; t < threads->NumberOfThreads; ++t) {
        stackBytes += threads->Threads[t].Stack.Memory.DataSize;
    }
    // All the stacks within their budget of 4 MiB (and a piece's slack around an
    // instruction): 82 threads of 64 KiB each would be 5.3 MB.
    EXPECT_LE(stackBytes, 4u * 1024 * 1024 + 64 * 1024) << "the stack budget was never spent";
    auto held = [&](ULONG64 address) {
        for (ULONG32 i = 0; i < memory->NumberOfMemoryRanges; ++i) {
            const MINIDUMP_MEMORY_DESCRIPTOR& range = memory->MemoryRanges[i];
            if (address >= range.StartOfMemoryRange &&
                address - range.StartOfMemoryRange < range.Memory.DataSize) {
                return true;
            }
        }
        return false;
    };
    const ULONG64 at = exception->ExceptionRecord.ExceptionAddress;
    EXPECT_TRUE(held(at - 256)) << "nothing kept before the faulting instruction";
    EXPECT_TRUE(held(at + 255)) << "nothing kept after the faulting instruction";
    CloseDump(&view);
    DeleteFileA(reduced.c_str());
}

namespace {

// The CodeView record that a dump's first module (the executable) carries; empty
// for none.
std::string ReadFirstModuleRecord(const std::string& dump)
{
    const ULONG32 modules = WordAt(dump, FindStreamEntry(dump, ModuleListStream) + 8);
    const ULONG32 size = WordAt(dump, modules + 4 + 76);
    const ULONG32 rva = WordAt(dump, modules + 4 + 80);
    return size == 0 || rva + static_cast<size_t>(size) > dump.size() ? std::string() : dump.substr(rva, size);
}

}  // namespace

// Wine's writer gives no module a CodeView record: the reduced dump takes each
// one from the image in the full dump's memory (a dump's own, as Windows' writer
// gives them, first), so that a crash server finds the
// symbols (the executable's names HandoffDriver.pdb and carries the id of the
// image on disk). The dump is anybody's to rewrite: a debug directory, a record
// or the headers pointed outside the image (or the image's size cut short of
// them), a record too long, of another kind or with a name that never ends give
// no record, at no cost beyond the plain dump's.
TEST_F(ClientTest, ReducedDumpsNameEachModulesSymbols)
{
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const std::string folder = GetProgramFolder();
    EXPECT_EQ(fault, RunProgram(Driver("access-violation"), 120000));
    const std::string crash = ReadWholeFile(DumpName(1));
    ASSERT_FALSE(crash.empty());
    // The executable's record as the linker wrote it into the file on disk.
    const std::string image = ReadWholeFile(folder + "\\HandoffDriver.exe");
    const size_t name = image.find(std::string("HandoffDriver.pdb", strlen("HandoffDriver.pdb") + 1));
    ASSERT_TRUE(name != std::string::npos && name >= 24) << "the image names no PDB";
    const std::string written = image.substr(name - 24, 24 + strlen("HandoffDriver.pdb") + 1);
    ASSERT_EQ("RSDS", written.substr(0, 4));

    // Where the executable's headers and debug directory lie in the full dump.
    const ULONG32 modules = WordAt(crash, FindStreamEntry(crash, ModuleListStream) + 8);
    const ULONG64 base = QuadAt(crash, modules + 4);
    const ULONG32 sizeOfImage = WordAt(crash, modules + 4 + 8);
    const size_t headers = FindMemoryOffset(crash, base);
    ASSERT_NE(std::string::npos, headers);
    const size_t peOffset = headers + 0x3C;
    const size_t optional = headers + WordAt(crash, peOffset) + 24;
    const bool pe32 = static_cast<USHORT>(WordAt(crash, optional)) == 0x10B;
    const size_t debugEntry = optional + (pe32 ? 96 : 112) + 6 * 8;
    const size_t directory = FindMemoryOffset(crash, base + WordAt(crash, debugEntry));
    ASSERT_NE(std::string::npos, directory);
    size_t codeView = std::string::npos;
    for (size_t entry = directory; entry < directory + WordAt(crash, debugEntry + 4); entry += 28) {
        codeView = WordAt(crash, entry + 12) == 2 ? entry : codeView;
    }
    ASSERT_NE(std::string::npos, codeView);
    const size_t record = FindMemoryOffset(crash, base + WordAt(crash, codeView + 20));
    ASSERT_NE(std::string::npos, record);

    // A record of the dump's own, as Windows' writer gives each module: the reduce
    // takes that one, not the image's.
    std::string own = written;
    own.replace(24, strlen("HandoffDriver"), "WindowsNamed1");
    struct ROW {
        const char* what;
        std::function<void(std::string*)> forge;
        const std::string* carried;  // the record the reduced dump carries; NULL for none
    };
    const std::string* none = NULL;
    const std::vector<ROW> rows = {
        {"as the watcher wrote it", [](std::string*) {}, &written},
        {"a record of the dump's own",
         [&](std::string* d) {
             Put<ULONG32>(d, modules + 4 + 76, static_cast<ULONG32>(own.size()));
             Put<ULONG32>(d, modules + 4 + 80, static_cast<ULONG32>(d->size()));
             *d += own;
         },
         &own},
        {"the PE headers past the image", [&](std::string* d) { Put<ULONG32>(d, peOffset, sizeOfImage - 8); }, none},
        {"the debug directory past the image",
         [&](std::string* d) { Put<ULONG32>(d, debugEntry, sizeOfImage - 16); }, none},
        {"the debug directory at an address that wraps",
         [&](std::string* d) { Put<ULONG32>(d, debugEntry, 0xFFFFFFF0); }, none},
        {"the debug directory claims 4 GiB of entries (a few are read)",
         [&](std::string* d) { Put<ULONG32>(d, debugEntry + 4, 0xFFFFFFFC); }, &written},
        {"the record past the image", [&](std::string* d) { Put<ULONG32>(d, codeView + 20, sizeOfImage - 20); },
         none},
        {"the module's size ending before its record",
         [&](std::string* d) { Put<ULONG32>(d, modules + 4 + 8, WordAt(crash, codeView + 20) + 8); }, none},
        {"the record claims 4 GiB", [&](std::string* d) { Put<ULONG32>(d, codeView + 16, 0xFFFFFFFF); }, none},
        {"the record of another kind", [&](std::string* d) { (*d)[record] = 'N'; }, none},
        {"the record's debug entry of another type (IMAGE_DEBUG_TYPE_MISC)",
         [&](std::string* d) { Put<ULONG32>(d, codeView + 12, 4); }, none},
        {"the record's name never ends",
         [&](std::string* d) { Put<ULONG32>(d, codeView + 16, static_cast<ULONG32>(written.size() - 1)); }, none},
    };
    const std::string apart = folder + "\\records-apart";
    const std::string reduced = OwnFile("records.dmp");
    const std::string tool =
        "\"" + folder + "\\MaroventDumpInfo.exe\" --reduce 1 \"" + reduced + "\" \"" + apart + "\"";
    DWORD plainMs = 0;
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.what);
        std::string forged = crash;
        row.forge(&forged);
        RemoveFolder(apart);
        CreateDirectoryA(apart.c_str(), NULL);
        ASSERT_TRUE(WriteBytes(DumpFileName(apart, 1), forged));
        DeleteFileA(reduced.c_str());
        DWORD code = 1;
        const DWORD tookMs = TimeProgram(tool, 120000, &code);
        ASSERT_EQ(0u, code);
        plainMs = plainMs == 0 ? tookMs : plainMs;
        // Only a bound that tells a runaway read from a return: the reduce reads a
        // few entries and one record at most.
        EXPECT_LT(tookMs, BoundBeside(plainMs, 5000)) << "plain " << plainMs << " ms";
        const std::string made = ReadFirstModuleRecord(ReadWholeFile(reduced));
        EXPECT_EQ(row.carried != NULL ? *row.carried : std::string(), made);
    }
    RemoveFolder(apart);
    DeleteFileA(reduced.c_str());
}
