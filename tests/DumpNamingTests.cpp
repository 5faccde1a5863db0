// Dump folder and dump file naming, on real folders.

#include "../dump/DumpNaming.h"
#include "TestSupport.h"

#include <shlobj.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks that the search for a free dump name returns the lowest unused number, creates nothing,
// and gives an empty string when the full path would not fit in 259 characters. The fixture gives
// each of its tests an empty folder, which the test fills with taken names before it asks for a
// free one. The DumpFolderPath tests need no fixture: they only compare path strings, with the
// same length limit.
class DumpNamingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test's name keeps the folders of different tests apart. Leftovers of an interrupted
        // run are removed first, because CreateDirectoryA fails on a folder that exists.
        folder_ = GetProgramFolder() + "\\naming-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        RemoveFolder(folder_);
        ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), NULL));
    }
    void TearDown() override { RemoveFolder(folder_); }

    static void MakeFile(const std::string& path)
    {
        // CREATE_NEW fails on a name that is already there, so an entry listed twice stops the
        // setup.
        HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
        CloseHandle(file);
    }

    // Entries ending in '\' are made as folders, the others as files.
    void MakeEntries(const std::string& folder, const std::vector<std::string>& entries)
    {
        for (const std::string& entry : entries) {
            // The empty check comes first because back() on an empty string is undefined.
            if (!entry.empty() && entry.back() == '\\') {
                ASSERT_TRUE(CreateDirectoryA((folder + "\\" + entry).c_str(), NULL)) << entry;
            } else {
                MakeFile(folder + "\\" + entry);
            }
        }
    }

    // Both ends are included: Numbered(1, 9) gives nine names.
    static std::vector<std::string> Numbered(int from, int to)
    {
        std::vector<std::string> names;
        for (int n = from; n <= to; ++n) {
            names.push_back("MaroventTempFile" + std::to_string(n) + ".dmp");
        }
        return names;
    }

    std::string folder_;
};

}  // namespace

TEST_F(DumpNamingTest, PicksTheFirstFreeNumber)
{
    // With 1 and 3 taken the answer is 2: the lowest gap, not one past the highest.
    struct {
        const char* name;
        std::vector<std::string> existing;
        const char* expected;
    } cases[] = {
        {"empty folder", {}, "MaroventTempFile1.dmp"},
        {"1 to 9 taken", Numbered(1, 9), "MaroventTempFile10.dmp"},
        {"gap at 2", {"MaroventTempFile1.dmp", "MaroventTempFile3.dmp"}, "MaroventTempFile2.dmp"},
        {"a folder takes its number", {"MaroventTempFile1.dmp\\"}, "MaroventTempFile2.dmp"},
        {"near misses take nothing",
         {"MaroventTempFile01.dmp", "MaroventTempFile1.dmp.old", "MaroventTempFile1.txt", "MaroventTempFile-1.dmp"},
         "MaroventTempFile1.dmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's index in the array names its subfolder, so files of one case take no numbers
        // in the next.
        const std::string folder = folder_ + "\\" + std::to_string(&c - cases);
        ASSERT_TRUE(CreateDirectoryA(folder.c_str(), NULL));
        MakeEntries(folder, c.existing);
        EXPECT_EQ(folder + "\\" + c.expected, FindFreeDumpFileName(folder));
        // Nothing is remembered or created: asking again gives the same answer.
        EXPECT_EQ(folder + "\\" + c.expected, FindFreeDumpFileName(folder));
        EXPECT_FALSE(FileExists(folder + "\\" + c.expected));
    }
}

TEST_F(DumpNamingTest, AFolderThatDoesNotExistGetsNumberOne)
{
    const std::string missing = folder_ + "\\missing";
    EXPECT_EQ(missing + "\\MaroventTempFile1.dmp", FindFreeDumpFileName(missing));
    EXPECT_FALSE(FileExists(missing));
}

TEST_F(DumpNamingTest, NeverShortensANameThatNoLongerFits)
{
    // A folder of 237 characters: "\MaroventTempFile1.dmp" makes 259, the most a path
    // may have, and "\MaroventTempFile10.dmp" one too many.
    std::string folder = folder_;
    while (folder.size() < 237) {
        // One character is kept for the backslash. From a length of 60, the first pass adds 1 +
        // 100 to make 161, the second 1 + 75 to make 237. Each level is created in turn because
        // CreateDirectoryA makes only the last component.
        const size_t room = 237 - folder.size() - 1;
        folder += "\\" + std::string(room < 100 ? room : 100, 'd');
        ASSERT_TRUE(CreateDirectoryA(folder.c_str(), NULL)) << folder.size();
    }
    ASSERT_EQ(237u, folder.size());
    EXPECT_EQ(folder + "\\MaroventTempFile1.dmp", FindFreeDumpFileName(folder));
    MakeEntries(folder, Numbered(1, 9));
    // Number 10 would need 237 + 23 = 260 characters, so the result is empty.
    EXPECT_EQ("", FindFreeDumpFileName(folder));
}

TEST_F(DumpNamingTest, RefusesFoldersLongerThanAPath)
{
    EXPECT_EQ("", FindFreeDumpFileName("C:\\" + std::string(MAX_PATH, 'x')));
    // This folder has 3 + 256 = 259 characters: it fits as a path itself but leaves no room for a
    // file name.
    EXPECT_EQ("", FindFreeDumpFileName("C:\\" + std::string(MAX_PATH - 4, 'x')));
}

TEST(DumpFolderPath, IsTheDumpFolderInCommonApplicationData)
{
    char commonAppData[MAX_PATH];
    ASSERT_TRUE(SUCCEEDED(SHGetFolderPathA(NULL, CSIDL_COMMON_APPDATA, NULL, SHGFP_TYPE_CURRENT, commonAppData)));
    EXPECT_EQ(std::string(commonAppData) + "\\MaroventDumpFiles", GetDumpFolderPath());
}

TEST(DumpFolderPath, JoiningFailsOnABaseFolderTooLongForTheName)
{
    // A base folder of 242 characters leaves no room for "\MaroventDumpFiles" (18).
    const std::string fits = "C:\\" + std::string(238, 'b');
    // 241 + 18 gives 259, which still fits; one more character gives 260.
    const std::string tooLong = fits + "b";
    EXPECT_EQ(fits + "\\MaroventDumpFiles", JoinDumpPath(fits, "MaroventDumpFiles"));
    EXPECT_EQ(259u, JoinDumpPath(fits, "MaroventDumpFiles").size());
    EXPECT_EQ("", JoinDumpPath(tooLong, "MaroventDumpFiles"));
    // The join puts exactly one backslash between folder and name.
    EXPECT_EQ("C:\\data\\MaroventDumpFiles", JoinDumpPath("C:\\data\\", "MaroventDumpFiles"));
}
