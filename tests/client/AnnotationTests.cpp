// Annotations: set in the application, found in every dump, never torn, forged
// blocks refused.

#include "../ClientTestSupport.h"

// Annotations travel with every dump of an application that set them: its crash,
// requested and hang dumps all show exactly the last values (set, replaced,
// removed; a quote, a backslash, a line break and a letter outside ASCII), through
// the library's own walk and through the tool's JSON, parsed, and its text, on one
// line; a dump of a program that set none shows none.
TEST_F(ClientTest, AnnotationsTravelWithEveryDump)
{
    const std::string folder = GetProgramFolder();
    const std::string idsPath = folder + "\\annotated.ids";
    MakeFourDumps(" --annotate");
    if (HasFatalFailure()) {
        return;
    }
    const std::map<std::string, std::string> expected = DriverAnnotations();

    DeleteFileA(idsPath.c_str());
    EXPECT_EQ(0u, RunProgram(Driver("find-dumps --ids \"" + idsPath + "\""), 60000));
    const std::vector<std::string> lines = ReadLines(idsPath);
    ASSERT_EQ(3u, lines.size()) << ReadWholeFile(idsPath);
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(expected, ParseLineAnnotations(line));
    }

    const std::string output = OwnFile("dumpinfo.txt");
    const std::string tool = "\"" + folder + "\\MaroventDumpInfo.exe\"";
    EXPECT_EQ(0u, RunProgramWithOutput(tool + " --json", output, 60000));
    const nlohmann::json listed = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(listed.is_array() && listed.size() == 4) << ReadWholeFile(output);
    for (const auto& dump : listed) {
        SCOPED_TRACE(dump.at("number").get<int>());
        ASSERT_TRUE(dump.contains("annotations") && dump.at("annotations").is_object());
        EXPECT_EQ(dump.at("number").get<int>() == 4 ? ANNOTATIONS() : expected,
                  JsonAnnotations(dump));
    }
    EXPECT_EQ(0u, RunProgramWithOutput(tool, output, 60000));
    std::vector<std::string> text = ReadLines(output);
    ASSERT_EQ(5u, text.size()) << ReadWholeFile(output);
    text.erase(text.begin());  // the row that names the fields
    for (const std::string& line : text) {
        const bool ours = line.find("HandoffDriver.exe") != std::string::npos;
        EXPECT_EQ(ours, line.find("note=a \"quote\", a \\ backslash,\\x0aa line break and caf\xc3\xa9") !=
                            std::string::npos)
            << line;
    }
    DeleteFileA(output.c_str());
    DeleteFileA(idsPath.c_str());
}

// Nothing in a dump is trusted: a block whose signature stands where its own
// address says it does not, an entry whose length passes its bound, an entry count
// over the bound or past the block's memory gives no annotations (the dump is
// still listed, and nothing faults). The unchanged copy shows them: the block
// was found where it was patched.
TEST_F(ClientTest, ForgedAnnotationBlocksGiveNoAnnotations)
{
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    EXPECT_EQ(fault, RunProgram(Driver("access-violation --annotate"), 120000));
    const std::string real = ReadWholeFile(DumpName(1));
    const size_t block = FindAnnotationBlock(real);
    ASSERT_NE(std::string::npos, block);
    const size_t firstEntry = block + BlockEntriesOffset;
    const struct {
        const char* what;
        size_t offset;  // where the patch goes; npos for none
        ULONG32 value;
        bool annotated;
    } cases[] = {
        {"the block as written", std::string::npos, 0, true},
        {"its own address not where it lies", block + 12, 0x10000, false},
        {"its own address one word off", block + 12, 0, false},
        {"an entry's value length past its bound", firstEntry + 8, 1025, false},
        {"an entry's key length past its bound", firstEntry + 4, 0x7FFFFFFF, false},
        {"an entry count over the bound", block + 20, 65, false},
        {"an entry count far past the memory", block + 20, 0x7FFFFFFF, false},
        {"another entry size", block + 16, 1108, false},
    };
    const std::string output = OwnFile("dumpinfo.txt");
    const std::string tool = "\"" + GetProgramFolder() + "\\MaroventDumpInfo.exe\"";
    const std::string forged = GetProgramFolder() + "\\forged-annotations";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveFolder(forged);
        CreateDirectoryA(forged.c_str(), NULL);
        std::string copy = real;
        if (c.offset != std::string::npos) {
            ULONG32 value = c.value;
            if (c.offset == block + 12 && value == 0) {
                value = *reinterpret_cast<const ULONG32*>(real.data() + block + 12) + 4;
            }
            memcpy(&copy[c.offset], &value, sizeof(value));
        }
        ASSERT_TRUE(WriteBytes(DumpFileName(forged, 1), copy));
        EXPECT_EQ(0u, RunProgramWithOutput(tool + " --json \"" + forged + "\"", output, 60000));
        const nlohmann::json listed = ParseJson(ReadWholeFile(output));
        ASSERT_TRUE(listed.is_array() && listed.size() == 1) << ReadWholeFile(output);
        EXPECT_EQ(c.annotated ? DriverAnnotations() : ANNOTATIONS(),
                  JsonAnnotations(listed[0]));
    }

    // Rewritten by any local user, a dump must still cost no more than its size
    // to read: thousands of modules over everything and tens of thousands of
    // ranges (a quarter of them empty), full of signatures, are read in moments
    // (every module paired with every range would take hours).
    RemoveFolder(forged);
    CreateDirectoryA(forged.c_str(), NULL);
    ASSERT_TRUE(WriteBytes(DumpFileName(forged, 1), MakeCostlyDump(2000, 40000)));
    const DWORD reading = GetTickCount();
    EXPECT_EQ(0u, RunProgramWithOutput(tool + " --json \"" + forged + "\"", output, 60000));
    const DWORD costlyMs = GetTickCount() - reading;
    nlohmann::json costly = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(costly.is_array() && costly.size() == 1) << ReadWholeFile(output);
    EXPECT_EQ(ANNOTATIONS(), JsonAnnotations(costly[0]));

    // The block's memory in ranges of a page each, side by side: still one block.
    RemoveFolder(forged);
    CreateDirectoryA(forged.c_str(), NULL);
    ASSERT_TRUE(WriteBytes(DumpFileName(forged, 1), SplitMemoryAcross(real, block, block + BlockEntriesOffset + 64 * 1104)));
    EXPECT_EQ(0u, RunProgramWithOutput(tool + " --json \"" + forged + "\"", output, 60000));
    costly = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(costly.is_array() && costly.size() == 1) << ReadWholeFile(output);
    EXPECT_EQ(DriverAnnotations(), JsonAnnotations(costly[0])) << "the block split across ranges";

    // Against the same tool listing the real dump, in this run: a process start
    // under emulation on a busy machine is most of either.
    RemoveFolder(forged);
    CreateDirectoryA(forged.c_str(), NULL);
    ASSERT_TRUE(WriteBytes(DumpFileName(forged, 1), real));
    const DWORD plainStarted = GetTickCount();
    EXPECT_EQ(0u, RunProgramWithOutput(tool + " --json \"" + forged + "\"", output, 60000));
    const DWORD plainMs = GetTickCount() - plainStarted;
    EXPECT_LT(costlyMs, BoundBeside(plainMs, 5000)) << "the real dump took " << plainMs << " ms";

    // A memory list that names the block's bytes again and again, more bytes in
    // all than the file holds: its memory is no memory (read, it would cost the
    // claim, not the size).
    RemoveFolder(forged);
    CreateDirectoryA(forged.c_str(), NULL);
    ASSERT_TRUE(WriteBytes(DumpFileName(forged, 1), RepeatMemory(real, block)));
    EXPECT_EQ(0u, RunProgramWithOutput(tool + " --json \"" + forged + "\"", output, 60000));
    costly = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(costly.is_array() && costly.size() == 1) << ReadWholeFile(output);
    EXPECT_EQ(ANNOTATIONS(), JsonAnnotations(costly[0])) << "memory claimed over and over was read";

    // A watcher ended part-way leaves a dump without its memory: no dump at all.
    RemoveFolder(forged);
    CreateDirectoryA(forged.c_str(), NULL);
    ASSERT_TRUE(WriteBytes(DumpFileName(forged, 1), CutBeforeMemory(real)));
    EXPECT_EQ(3u, RunProgramWithOutput(tool + " --json \"" + forged + "\"", output, 60000));
    costly = ParseJson(ReadWholeFile(output));
    EXPECT_TRUE(costly.is_array() && costly.empty()) << ReadWholeFile(output);

    RemoveFolder(forged);
    DeleteFileA(output.c_str());
}

// Annotations set from four threads as fast as they can (three of them removing
// their key before each new value) while a dump on request is written: every
// value it shows is one that was set (one letter, repeated), never a mix of two;
// a key removed and set again never takes its old sequence number. And the bounds: refused calls change nothing, and a table
// filled to its bound (the longest key and value included) is in the dump whole.
TEST_F(ClientTest, AnnotationsAreNeverTornAndKeepTheirBounds)
{
    const std::string output = OwnFile("dumpinfo.txt");
    const std::string tool = "\"" + GetProgramFolder() + "\\MaroventDumpInfo.exe\" --json";
    EXPECT_EQ(0u, RunProgram(Driver("annotate-during-request"), 120000));
    EXPECT_EQ(0u, RunProgramWithOutput(tool, output, 60000));
    nlohmann::json listed = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(listed.is_array() && listed.size() == 1) << ReadWholeFile(output);
    EXPECT_NE(std::string::npos, FindAnnotationBlock(ReadWholeFile(DumpName(1))));
    for (const auto& dump : listed) {
        // Every key may be caught being written (then it is left out), but the
        // block must be there to read.
        std::map<std::string, std::string> raced = JsonAnnotations(dump);
        // Install's, set once.
        EXPECT_EQ(DriverProduct, raced["prod"]);
        raced.erase("prod");
        raced.erase("ver");
        for (const auto& annotation : raced) {
            SCOPED_TRACE(annotation.first);
            ASSERT_EQ(1000u, annotation.second.size());
            EXPECT_EQ(std::string(1000, annotation.second[0]), annotation.second) << "a torn value";
        }
    }

    // Whether a dump catches a key between its removal and its new value is a
    // matter of timing; what keeps such a dump from showing a mix is that the
    // entry never takes a sequence number again: a key removed and set again
    // shows under another number than before.
    RemoveFolder(dumpFolder_);
    EXPECT_EQ(0u, RunProgram(Driver("annotate-again-after-removal"), 120000));
    std::vector<LONG> sequences;
    for (int number = 1; number <= 2; ++number) {
        const std::string dump = ReadWholeFile(DumpName(number));
        const size_t block = FindAnnotationBlock(dump);
        ASSERT_NE(std::string::npos, block) << "dump " << number;
        for (size_t entry = block + BlockEntriesOffset; entry + 1104 <= block + BlockEntriesOffset + 64 * 1104;
             entry += 1104) {
            if (WordAt(dump, entry + 4) == 5 && dump.compare(entry + 12, 5, "again") == 0) {
                sequences.push_back(static_cast<LONG>(WordAt(dump, entry)));
                EXPECT_EQ(WordAt(dump, entry), WordAt(dump, entry + 1100)) << "dump " << number;
            }
        }
    }
    ASSERT_EQ(2u, sequences.size());
    EXPECT_NE(sequences[0], sequences[1]) << "the entry took its old sequence number again";
    EXPECT_EQ(0, sequences[1] % 2);

    RemoveFolder(dumpFolder_);
    EXPECT_EQ(0u, RunProgram(Driver("annotation-bounds"), 120000));
    EXPECT_EQ(0u, RunProgramWithOutput(tool, output, 60000));
    listed = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(listed.is_array() && listed.size() == 1) << ReadWholeFile(output);
    // The application's 64 keys: install's product and version gave way to them.
    const std::map<std::string, std::string> full = JsonAnnotations(listed[0]);
    EXPECT_EQ(64u, full.size());
    EXPECT_EQ(0u, full.count("prod") + full.count("ver"));
    EXPECT_EQ(std::string(1024, 'v'), full.count(std::string(64, 'k')) ? full.at(std::string(64, 'k')) : "");
    EXPECT_EQ("replaced in a full table", full.count("key1") ? full.at("key1") : "");
    EXPECT_EQ(0u, full.count("one too many"));
    EXPECT_EQ(0u, full.count("key"));
    DeleteFileA(output.c_str());
}
