// Retention: the newest dumps kept within their bounds.

#include "../ClientTestSupport.h"

TEST_F(ClientTest, RetentionKeepsTheNewestDumpsWithinItsBounds)
{
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    EXPECT_EQ(fault, RunProgram(Driver("access-violation --retention 0 0"), 120000));
    STAND_IN standIn;
    ASSERT_TRUE(StartStandIn("normal", &standIn));
    EXPECT_EQ(0u, RunProgram("\"" + GetProgramFolder() + "\\" TEST_WATCHER_NAME "\"", 120000));
    StopStandIn(&standIn);
    ASSERT_TRUE(FileExists(DumpName(1)));
    ASSERT_TRUE(FileExists(DumpName(2)));
    const std::string real = ReadWholeFile(DumpName(1));
    const ULONGLONG size = real.size();
    const ULONG32 written = reinterpret_cast<const MINIDUMP_HEADER*>(real.data())->TimeDateStamp;

    // Dump number and how many seconds after dump 1 its header says it was
    // written: by time, the newest are 5, 3, 7, 8, 6, 4, then 1.
    const struct {
        int number;
        LONG32 laterSeconds;
    } copies[] = {{3, 50}, {4, 10}, {5, 60}, {6, 20}, {7, 40}, {8, 30}};
    const int beingWritten = 21;
    std::string noise(64 * 1024, '\0');
    for (size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<char>((i * 2654435761u) >> 11);
    }
    ASSERT_TRUE(WriteBytes(DumpName(20), noise));
    ASSERT_TRUE(CopyWithPatch(DumpName(1), DumpName(beingWritten), offsetof(MINIDUMP_HEADER, TimeDateStamp),
                              written - 100));
    const std::string otherProgram = ReadWholeFile(DumpName(2));
    const std::string heldOpen = ReadWholeFile(DumpName(beingWritten));
    // What a prune of this folder costs with nothing held open (pruning off: it
    // deletes nothing).
    DWORD code = 0;
    const DWORD pruneMs = TimeProgram(Driver("prune-dumps --retention 0 0"), 240000, &code);
    EXPECT_EQ(0u, code);
    HANDLE writer = CreateFileA(DumpName(beingWritten).c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, writer);
    // A prune that waited for the dump being written would wait until this test
    // lets it go, minutes later.
    const DWORD waitedMs = 30000;

    const std::string output = OwnFile("prune.txt");
    const struct {
        const char* what;
        std::string retention;  // most dumps, most bytes
        std::vector<int> kept;
        int readOnly;  // a dump made read-only, which no prune can delete; 0 for none
    } cases[] = {
        {"pruning off", "0 0", {1, 3, 4, 5, 6, 7, 8}, 0},
        {"three dumps", "3 0", {5, 3, 7}, 0},
        {"two and a half dumps' bytes", "0 " + std::to_string(size * 5 / 2), {5, 3}, 0},
        {"exactly two dumps' bytes", "0 " + std::to_string(size * 2), {5, 3}, 0},
        {"half a dump's bytes: the newest is kept all the same", "0 " + std::to_string(size / 2), {5}, 0},
        {"more dumps than there are", "10 0", {1, 3, 4, 5, 6, 7, 8}, 0},
        {"both bounds, the count the tighter", "2 " + std::to_string(size * 10), {5, 3}, 0},
        {"three dumps, an older one read-only: kept, and not counted", "3 0", {5, 3, 7, 4}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the copies that the row before deleted are written again.
        for (const auto& copy : copies) {
            if (!FileExists(DumpName(copy.number))) {
                ASSERT_TRUE(CopyWithPatch(DumpName(1), DumpName(copy.number),
                                          offsetof(MINIDUMP_HEADER, TimeDateStamp), written + copy.laterSeconds));
            }
        }
        if (c.readOnly != 0) {
            SetFileAttributesA(DumpName(c.readOnly).c_str(), FILE_ATTRIBUTE_READONLY);
        }
        const DWORD started = GetTickCount();
        EXPECT_EQ(0u, RunProgramWithOutput(Driver("prune-dumps --retention " + c.retention), output, 240000));
        if (c.readOnly != 0) {
            SetFileAttributesA(DumpName(c.readOnly).c_str(), FILE_ATTRIBUTE_NORMAL);
        }
        EXPECT_LT(GetTickCount() - started, BoundBeside(pruneMs, waitedMs))
            << "the prune waited for the dump being written (" << pruneMs << " ms with nothing held)";
        std::vector<int> kept;
        for (int number : {1, 3, 4, 5, 6, 7, 8}) {
            if (FileExists(DumpName(number))) {
                kept.push_back(number);
            }
        }
        std::vector<int> expected = c.kept;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, kept);
        EXPECT_EQ(std::to_string(7 - expected.size()), ReadLines(output).empty() ? "" : ReadLines(output)[0]);
        // Compared as truth values: a failure would otherwise print whole dumps.
        EXPECT_TRUE(otherProgram == ReadWholeFile(DumpName(2))) << "another program's dump changed";
        EXPECT_TRUE(noise == ReadWholeFile(DumpName(20))) << "a file that is no dump changed";
        EXPECT_TRUE(FileExists(DumpName(beingWritten))) << "the dump being written";
        if (!FileExists(DumpName(1))) {
            ASSERT_TRUE(WriteBytes(DumpName(1), real));
        }
    }
    CloseHandle(writer);
    EXPECT_TRUE(heldOpen == ReadWholeFile(DumpName(beingWritten))) << "the dump being written changed";
    DeleteFileA(output.c_str());

    // Retention changed after install is what install's own prune goes by: turned
    // off while that prune reads the folder (held there 2 s), it deletes nothing.
    for (const auto& copy : copies) {
        if (!FileExists(DumpName(copy.number))) {
            ASSERT_TRUE(CopyWithPatch(DumpName(1), DumpName(copy.number), offsetof(MINIDUMP_HEADER, TimeDateStamp),
                                      written + copy.laterSeconds));
        }
    }
    EXPECT_EQ(0u, RunProgram(Driver("retention-off-after-install --retention 3 0 --prune-pause 2000"), 60000));
    for (int number : {1, 3, 4, 5, 6, 7, 8}) {
        EXPECT_TRUE(FileExists(DumpName(number))) << "dump " << number << " was pruned after pruning was turned off";
    }
}
