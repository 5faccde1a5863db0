// The hand-off reader against real named mappings created in this process.

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A hand-off mapping as a publisher would create it; closed by the destructor of
// the test scope through CloseHandle.
HANDLE CreateHandoffMapping(DWORD size, DWORD protection = PAGE_READWRITE)
{
    // INVALID_HANDLE_VALUE asks for a section backed by the paging file instead of a file on disk.
    // The name lives only while some handle or view holds the section. A leftover one would be
    // opened again here with its old size and content, so each test has to close its mapping
    // before another is created.
    return CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, protection, 0, size,
                              MAROVENT_HANDOFF_MAPPING_NAME);
}

// The return type is void because ASSERT_NE needs it. A failed assertion leaves only this helper,
// and the calling test carries on. The caller must keep offset + size within the mapping.
void FillView(HANDLE mapping, const void* bytes, size_t size, size_t offset = 0)
{
    // A length of 0 maps the section from its start to its end, so an offset beyond the first page
    // can be reached too.
    unsigned char* view = static_cast<unsigned char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    memcpy(view + offset, bytes, size);
    UnmapViewOfFile(view);
}

// A record whose every byte differs from its neighbours', so a shifted or
// partial copy cannot pass for a good one.
CRASH_HANDOFF_RECORD PatternRecord(unsigned char seed)
{
    CRASH_HANDOFF_RECORD record;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&record);
    for (size_t i = 0; i < sizeof(record); ++i) {
        // The sum wraps at 256 through the cast: seed 3 gives 3, 10, 17, and at i = 37 the value
        // 262 becomes 6. As 7 is odd, the sequence repeats only after 256 bytes.
        bytes[i] = static_cast<unsigned char>(seed + i * 7);
    }
    return record;
}

// Must be called after the test has closed its own handle, or it reports that one. The probe's
// handle is closed again so that it doesn't keep the section alive itself.
bool MappingStillExists()
{
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, MAROVENT_HANDOFF_MAPPING_NAME);
    if (mapping == NULL) {
        return false;
    }
    CloseHandle(mapping);
    return true;
}

}  // namespace

TEST(HandoffReader, FailsWithoutMappingAndLeavesCopyAlone)
{
    // The output starts with known bytes, so a failed read that cleared or partly filled it would
    // show in the comparison.
    CRASH_HANDOFF_RECORD record = PatternRecord(3);
    const CRASH_HANDOFF_RECORD before = record;
    EXPECT_FALSE(ReadCrashHandoff(&record));
    EXPECT_EQ(0, memcmp(&record, &before, sizeof(record)));
}

TEST(HandoffReader, FailsOnSinglePageMappingAndClosesItsHandle)
{
    HANDLE mapping = CreateHandoffMapping(4096);
    ASSERT_NE(mapping, nullptr);
    const CRASH_HANDOFF_RECORD published = PatternRecord(9);
    // The record fits in the single page and is complete, so a reader that needed no more than the
    // record's own bytes would succeed here.
    FillView(mapping, &published, sizeof(published));

    CRASH_HANDOFF_RECORD record;
    EXPECT_FALSE(ReadCrashHandoff(&record));

    // Once our own handle is gone the mapping must be gone too: the reader kept none.
    CloseHandle(mapping);
    EXPECT_FALSE(MappingStillExists());
}

TEST(HandoffReader, FailsOnReadOnlyMapping)
{
    if (IsRunningUnderWine()) {
        // Wine grants a read-write view of a read-only section opened by name;
        // Windows refuses it. Nothing here can show the difference.
        GTEST_SKIP() << "Wine maps read-only sections read-write";
    }
    // Full size, so that the protection is the only difference from the mappings that are read
    // successfully.
    HANDLE mapping = CreateHandoffMapping(static_cast<DWORD>(MaroventHandoffViewSize), PAGE_READONLY);
    ASSERT_NE(mapping, nullptr);
    CRASH_HANDOFF_RECORD record;
    EXPECT_FALSE(ReadCrashHandoff(&record));
    CloseHandle(mapping);
    EXPECT_FALSE(MappingStillExists());
}

TEST(HandoffReader, CopiesRecordsWhateverTheirContent)
{
    struct {
        const char* name;
        CRASH_HANDOFF_RECORD published;
    } cases[] = {
        {"pattern", PatternRecord(1)},
        {"all zero", CRASH_HANDOFF_RECORD()},
        {"all ones", CRASH_HANDOFF_RECORD()},
    };
    // memcmp compares padding as well, so the bytes are set directly instead of relying on the
    // initialiser.
    memset(&cases[1].published, 0, sizeof(CRASH_HANDOFF_RECORD));
    memset(&cases[2].published, 0xFF, sizeof(CRASH_HANDOFF_RECORD));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE mapping = CreateHandoffMapping(static_cast<DWORD>(MaroventHandoffViewSize));
        ASSERT_NE(mapping, nullptr);
        FillView(mapping, &c.published, sizeof(c.published));

        // Seed 77 differs from seed 1 in every byte, so a copy that stops early can't match the
        // pattern case.
        CRASH_HANDOFF_RECORD record = PatternRecord(77);
        ASSERT_TRUE(ReadCrashHandoff(&record));
        EXPECT_EQ(0, memcmp(&record, &c.published, sizeof(record)));
        EXPECT_EQ(c.published.ProcessId, GetHandoffProcessId(&record));
        EXPECT_EQ(c.published.ThreadId, GetHandoffThreadId(&record));
        CloseHandle(mapping);
        // The name must be free before the next round, which would otherwise get this round's
        // mapping.
        EXPECT_FALSE(MappingStillExists());
    }
}

TEST(HandoffReader, ReadsTheSameRecordTwiceAndNeverWritesTheMapping)
{
    HANDLE mapping = CreateHandoffMapping(static_cast<DWORD>(MaroventHandoffViewSize));
    ASSERT_NE(mapping, nullptr);
    // Publish the record and fill the rest of the first page with a marker.
    std::string page(4096, '\x5A');
    const CRASH_HANDOFF_RECORD published = PatternRecord(42);
    memcpy(&page[0], &published, sizeof(published));
    FillView(mapping, page.data(), page.size());

    CRASH_HANDOFF_RECORD first;
    CRASH_HANDOFF_RECORD second;
    ASSERT_TRUE(ReadCrashHandoff(&first));
    ASSERT_TRUE(ReadCrashHandoff(&second));
    EXPECT_EQ(0, memcmp(&first, &second, sizeof(first)));

    // Only the first page is mapped, the part whose content the test has set: the record, then the
    // marker.
    const char* view = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 4096));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(0, memcmp(view, page.data(), page.size()));
    UnmapViewOfFile(view);
    CloseHandle(mapping);
}

TEST(HandoffReader, IgnoresBytesAfterTheRecord)
{
    const CRASH_HANDOFF_RECORD published = PatternRecord(5);
    CRASH_HANDOFF_RECORD copies[2];
    const char tails[2] = {'\x00', '\xEE'};
    for (int i = 0; i < 2; ++i) {
        HANDLE mapping = CreateHandoffMapping(static_cast<DWORD>(MaroventHandoffViewSize));
        ASSERT_NE(mapping, nullptr);
        // Together with the record this fills the view size exactly, so the two rounds differ in
        // every byte behind the record and in none within it.
        std::string tail(MaroventHandoffViewSize - sizeof(published), tails[i]);
        FillView(mapping, &published, sizeof(published));
        FillView(mapping, tail.data(), tail.size(), sizeof(published));
        ASSERT_TRUE(ReadCrashHandoff(&copies[i]));
        CloseHandle(mapping);
    }
    EXPECT_EQ(0, memcmp(&copies[0], &published, sizeof(published)));
    EXPECT_EQ(0, memcmp(&copies[1], &published, sizeof(published)));
}

TEST(HandoffReader, ExceptionPointersPointIntoTheCopy)
{
    CRASH_HANDOFF_RECORD record = PatternRecord(8);
    const EXCEPTION_POINTERS pointers = GetHandoffExceptionPointers(&record);
    const char* base = reinterpret_cast<const char*>(&record);
    EXPECT_EQ(base, reinterpret_cast<const char*>(pointers.ExceptionRecord));
    // 80 is the size of a 32-bit EXCEPTION_RECORD: five 4-byte fields (20) and fifteen 4-byte
    // parameters (60). The context follows it without a gap.
    EXPECT_EQ(base + 80, reinterpret_cast<const char*>(pointers.ContextRecord));
}
