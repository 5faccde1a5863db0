// Creating the dump file in a folder that other users can write to, and checking
// that a dump fits on its volume.

#include "../dump/DumpFile.h"
#include "../dump/DumpNaming.h"
#include "../dump/DumpSpace.h"
#include "../dump/MinidumpWriter.h"
#include "../platform/FinalPath.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class DumpFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = GetProgramFolder() + "\\dumpfile-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        RemoveFolder(folder_);
        ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), NULL));
    }
    void TearDown() override { RemoveFolder(folder_); }

    std::string Path(const std::string& name) const { return folder_ + "\\" + name; }

    static void WriteFileBytes(const std::string& path, const std::string& bytes)
    {
        FILE* file = fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr) << path;
        fwrite(bytes.data(), 1, bytes.size(), file);
        fclose(file);
    }

    std::string folder_;
};

}  // namespace

// Whatever stands at a name already is never opened, truncated or written through:
// a file, a folder, a hard link to a file elsewhere. (Unix links, which Wine cannot
// make from Windows code, are planted by planted-names-check.sh.)
TEST_F(DumpFileTest, ANameThatIsTakenIsNeverOpened)
{
    const std::string outside = GetProgramFolder() + "\\dumpfile-outside.txt";
    DeleteFileA(outside.c_str());
    WriteFileBytes(outside, "somebody else's file");
    WriteFileBytes(Path("file.dmp"), "an earlier dump");
    ASSERT_TRUE(CreateDirectoryA(Path("folder.dmp").c_str(), NULL));
    ASSERT_TRUE(CreateHardLinkA(Path("hardlink.dmp").c_str(), outside.c_str(), NULL));

    const char* taken[] = {"file.dmp", "folder.dmp", "hardlink.dmp"};
    for (const char* name : taken) {
        SCOPED_TRACE(name);
        HANDLE file = CreateNewFile(Path(name));
        EXPECT_EQ(INVALID_HANDLE_VALUE, file);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
        // The writer, given the same name, fails without writing anything through it.
        EXPECT_FALSE(WriteCrashDump(GetCurrentProcess(), NULL, Path(name), GetCurrentThreadId()));
    }
    EXPECT_EQ("an earlier dump", ReadWholeFile(Path("file.dmp")));
    EXPECT_EQ("somebody else's file", ReadWholeFile(outside));
    EXPECT_TRUE(GetFileAttributesA(Path("folder.dmp").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    DeleteFileA(outside.c_str());
}

TEST_F(DumpFileTest, CreatesTheFirstFreeNumberNewAndUnshared)
{
    WriteFileBytes(DumpFileName(folder_, 1), "one");
    ASSERT_TRUE(CreateDirectoryA(DumpFileName(folder_, 2).c_str(), NULL));

    std::string name;
    HANDLE file = CreateDumpFile(folder_, &name);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    EXPECT_EQ(DumpFileName(folder_, 3), name);
    // Nobody else may open it, for any access, while we hold it.
    HANDLE other = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               NULL, OPEN_EXISTING, 0, NULL);
    EXPECT_EQ(INVALID_HANDLE_VALUE, other);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    if (other != INVALID_HANDLE_VALUE) {
        CloseHandle(other);
    }
    CloseHandle(file);
    EXPECT_EQ("one", ReadWholeFile(DumpFileName(folder_, 1)));

    // A folder that does not exist gets no file and no name.
    std::string none;
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateDumpFile(Path("missing"), &none));
    EXPECT_TRUE(none.empty());
}

TEST_F(DumpFileTest, TellsWhetherAnOpenFileLiesDirectlyInAFolder)
{
    const std::string otherFolder = Path("sub");
    ASSERT_TRUE(CreateDirectoryA(otherFolder.c_str(), NULL));
    HANDLE file = CreateNewFile(Path("MaroventTempFile1.dmp"));
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    struct {
        const char* what;
        std::string folder;
        const char* name;
        bool inFolder;
    } cases[] = {
        {"its folder and name", folder_, "MaroventTempFile1.dmp", true},
        {"its folder, named in another case", folder_, "MAROVENTTEMPFILE1.DMP", true},
        {"its folder with a trailing separator", folder_ + "\\", "MaroventTempFile1.dmp", true},
        {"another name", folder_, "MaroventTempFile2.dmp", false},
        {"a folder below", otherFolder, "MaroventTempFile1.dmp", false},
        {"the folder above", GetProgramFolder(), "MaroventTempFile1.dmp", false},
        {"a folder that does not exist", Path("missing"), "MaroventTempFile1.dmp", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.inFolder, IsFileDirectlyInFolder(file, c.folder, c.name));
    }
    CloseHandle(file);
}

// The comparison on the system's own final paths, in each form the system gives
// them. A volume's root ends in a separator, every other folder does not.
TEST(FinalPathInFolder, IsTheFolderPlusOneComponentInEveryPathForm)
{
    const std::wstring name = L"MaroventTempFile1.dmp";
    struct {
        const char* what;
        const wchar_t* file;
        const wchar_t* folder;
        bool inFolder;
    } cases[] = {
        {"DOS folder", L"\\\\?\\C:\\ProgramData\\MaroventDumpFiles\\MaroventTempFile1.dmp",
         L"\\\\?\\C:\\ProgramData\\MaroventDumpFiles", true},
        {"DOS folder in another case", L"\\\\?\\C:\\PROGRAMDATA\\MaroventDumpFiles\\maroventtempfile1.DMP",
         L"\\\\?\\c:\\ProgramData\\maroventdumpfiles", true},
        {"DOS drive root", L"\\\\?\\M:\\MaroventTempFile1.dmp", L"\\\\?\\M:\\", true},
        {"DOS drive root, file on another drive", L"\\\\?\\N:\\MaroventTempFile1.dmp", L"\\\\?\\M:\\", false},
        {"GUID volume root", L"\\\\?\\Volume{0c2a1f5e-1111-2222-3333-444455556666}\\MaroventTempFile1.dmp",
         L"\\\\?\\Volume{0c2a1f5e-1111-2222-3333-444455556666}\\", true},
        {"GUID volume folder", L"\\\\?\\Volume{0c2a1f5e-1111-2222-3333-444455556666}\\dumps\\MaroventTempFile1.dmp",
         L"\\\\?\\Volume{0c2a1f5e-1111-2222-3333-444455556666}\\dumps", true},
        {"NT volume root", L"\\Device\\HarddiskVolume3\\MaroventTempFile1.dmp", L"\\Device\\HarddiskVolume3\\", true},
        {"NT folder", L"\\Device\\HarddiskVolume3\\dumps\\MaroventTempFile1.dmp", L"\\Device\\HarddiskVolume3\\dumps",
         true},
        {"UNC share root", L"\\\\?\\UNC\\server\\share\\MaroventTempFile1.dmp", L"\\\\?\\UNC\\server\\share\\", true},
        {"UNC folder", L"\\\\?\\UNC\\server\\share\\dumps\\MaroventTempFile1.dmp", L"\\\\?\\UNC\\server\\share\\dumps",
         true},
        {"a folder outside the ANSI code page", L"\\\\?\\C:\\Users\\\u0416\u0435\u043d\u044f\\MaroventTempFile1.dmp",
         L"\\\\?\\C:\\Users\\\u0416\u0435\u043d\u044f", true},
        {"another folder that ANSI spells the same", L"\\\\?\\C:\\Users\\\u0416\u0435\u043d\u044f\\MaroventTempFile1.dmp",
         L"\\\\?\\C:\\Users\\\u4e2d\u6587\u540d\u5b57", false},
        {"a file in a subfolder", L"\\\\?\\C:\\ProgramData\\MaroventDumpFiles\\sub\\MaroventTempFile1.dmp",
         L"\\\\?\\C:\\ProgramData\\MaroventDumpFiles", false},
        {"a sibling whose name starts with the folder's", L"\\\\?\\C:\\ProgramData\\MaroventDumpFiles2\\MaroventTempFile1.dmp",
         L"\\\\?\\C:\\ProgramData\\MaroventDumpFiles", false},
        {"the folder's parent", L"\\\\?\\C:\\ProgramData\\MaroventTempFile1.dmp", L"\\\\?\\C:\\ProgramData\\MaroventDumpFiles",
         false},
        {"another name", L"\\\\?\\C:\\ProgramData\\MaroventDumpFiles\\MaroventTempFile2.dmp",
         L"\\\\?\\C:\\ProgramData\\MaroventDumpFiles", false},
        {"paths in two forms", L"\\Device\\HarddiskVolume3\\MaroventDumpFiles\\MaroventTempFile1.dmp",
         L"\\\\?\\C:\\MaroventDumpFiles", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.inFolder, IsFinalPathDirectlyInFolder(c.file, c.folder, name));
    }
    // A long path (beyond MAX_PATH) is compared whole.
    std::wstring longFolder = L"\\\\?\\C:";
    while (longFolder.size() < 400) {
        longFolder += L"\\a-long-folder-name";
    }
    EXPECT_TRUE(IsFinalPathDirectlyInFolder(longFolder + L"\\" + name, longFolder, name));
    EXPECT_FALSE(IsFinalPathDirectlyInFolder(longFolder + L"x\\" + name, longFolder, name));
}

namespace {

// The stand-in for the only-new create: the first candidate fails with
// `firstError`, every later one is created for real.
DWORD firstError = 0;
std::vector<std::string> triedNames;
HANDLE CreateFailingFirst(const std::string& fileName)
{
    triedNames.push_back(fileName);
    if (triedNames.size() == 1) {
        SetLastError(firstError);
        return INVALID_HANDLE_VALUE;
    }
    return CreateNewFile(fileName);
}

// The stand-in for a name that leads out of the folder: the file is created, but
// in another directory, as a junction swapped in under the name would place it.
std::string elsewhere;
HANDLE CreateElsewhere(const std::string& fileName)
{
    return CreateNewFile(elsewhere + fileName.substr(fileName.find_last_of('\\')));
}

}  // namespace

// A name whose create fails because somebody else holds it lets the pass go on to
// the next number; a failure that would repeat itself ends the pass at once.
TEST_F(DumpFileTest, ACreateThatFindsTheNameHeldGoesOnToTheNextNumber)
{
    struct {
        const char* what;
        DWORD error;
        bool nextNumber;
    } cases[] = {
        {"file exists (raced)", ERROR_FILE_EXISTS, true},
        {"already exists", ERROR_ALREADY_EXISTS, true},
        {"access denied (pending deletion)", ERROR_ACCESS_DENIED, true},
        {"sharing violation", ERROR_SHARING_VIOLATION, true},
        {"path not found", ERROR_PATH_NOT_FOUND, false},
        {"disk full", ERROR_DISK_FULL, false},
        {"write protected", ERROR_WRITE_PROTECT, false},
        {"invalid name", ERROR_INVALID_NAME, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveFolder(folder_);
        ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), NULL));
        firstError = c.error;
        triedNames.clear();
        std::string name;
        HANDLE file = CreateDumpFile(folder_, &name, CreateFailingFirst);
        EXPECT_EQ(c.nextNumber, file != INVALID_HANDLE_VALUE);
        EXPECT_EQ(c.nextNumber ? DumpFileName(folder_, 2) : std::string(), name);
        EXPECT_EQ(c.nextNumber ? 2u : 1u, triedNames.size());
        EXPECT_FALSE(FileExists(DumpFileName(folder_, 1)));
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
    }
}

// A new file that did not land directly in the folder is deleted again through its
// handle: nothing of it remains, wherever it landed, and no name is handed out.
TEST_F(DumpFileTest, AFileThatLandedOutsideTheFolderIsDeletedAgain)
{
    elsewhere = folder_ + "-elsewhere";
    RemoveFolder(elsewhere);
    ASSERT_TRUE(CreateDirectoryA(elsewhere.c_str(), NULL));
    std::string name;
    HANDLE file = CreateDumpFile(folder_, &name, CreateElsewhere);
    EXPECT_EQ(INVALID_HANDLE_VALUE, file);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    EXPECT_TRUE(name.empty());
    EXPECT_FALSE(FileExists(elsewhere + "\\MaroventTempFile1.dmp"));
    EXPECT_FALSE(FileExists(DumpFileName(folder_, 1)));
    RemoveFolder(elsewhere);
}

TEST(DumpReserve, KeepsFivePercentOfTheVolumeButNeverMoreThanOneGiB)
{
    const ULONGLONG MiB = 1ULL << 20;
    const ULONGLONG GiB = 1ULL << 30;
    struct {
        ULONGLONG free;
        ULONGLONG volume;
        ULONGLONG dump;
        bool fits;
    } cases[] = {
        {100 * MiB, 100 * MiB, 95 * MiB, true},    // 5 MiB left: exactly the reserve
        {100 * MiB, 100 * MiB, 95 * MiB + 1, false},
        {4 * MiB, 100 * MiB, 0, false},            // already below the reserve
        {2 * GiB, 100 * GiB, 1 * GiB, true},       // the reserve is capped at 1 GiB, not 5 GiB
        {2 * GiB, 100 * GiB, 1 * GiB + 1, false},
        {0, 0, 0, true},                           // nothing to keep, nothing to write
        {~0ULL, ~0ULL, ~0ULL - GiB, true},         // no overflow at the top
        {~0ULL, ~0ULL, ~0ULL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.free << " free of " << c.volume << ", dump " << c.dump);
        EXPECT_EQ(c.fits, LeavesDumpReserve(c.free, c.volume, c.dump));
    }
}

// The estimate must not fall short of the dump (a dump that outgrows it could take
// the volume below the reserve), and must stay close enough not to refuse dumps
// that would fit.
TEST(DumpSizeEstimate, CoversTheDumpOfALiveCrash)
{
    const long sizes[] = {0, 64};
    for (long mib : sizes) {
        SCOPED_TRACE(testing::Message() << mib << " MiB allocated");
        STAND_IN standIn;
        ASSERT_TRUE(StartStandIn("normal+allocate=" + std::to_string(mib), &standIn));
        CRASH_HANDOFF_RECORD record;
        ASSERT_TRUE(ReadCrashHandoff(&record));
        HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, standIn.ProcessId);
        ASSERT_NE(process, nullptr);

        const DWORD started = GetTickCount();
        const ULONGLONG estimate = EstimateDumpSize(process);
        const DWORD took = GetTickCount() - started;
        const std::string path = GetProgramFolder() + "\\dumps\\estimate.dmp";
        CreateDirectoryA((GetProgramFolder() + "\\dumps").c_str(), NULL);
        DeleteFileA(path.c_str());
        EXCEPTION_POINTERS pointers = GetHandoffExceptionPointers(&record);
        ASSERT_TRUE(WriteCrashDump(process, &pointers, path, record.ThreadId));
        const ULONGLONG actual = ReadWholeFile(path).size();
        printf("estimate %llu, dump %llu bytes (%.3f), estimated in %lu ms\n", estimate, actual,
               static_cast<double>(estimate) / static_cast<double>(actual), took);
        EXPECT_GE(estimate, actual);
        EXPECT_LE(estimate, actual + actual / 4 + DumpStreamAllowance);
        DeleteFileA(path.c_str());
        CloseHandle(process);
        StopStandIn(&standIn);
    }
}

// Committed memory that no dump can read (no-access and guard pages) is left out of
// the estimate: counting it would refuse dumps that fit.
TEST(DumpSizeEstimate, LeavesOutMemoryNoDumpCanRead)
{
    const char* modes[] = {"normal", "normal+unreadable=64"};
    ULONGLONG estimates[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(modes[i]);
        STAND_IN standIn;
        ASSERT_TRUE(StartStandIn(modes[i], &standIn));
        HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, standIn.ProcessId);
        ASSERT_NE(process, nullptr);
        estimates[i] = EstimateDumpSize(process);
        CloseHandle(process);
        StopStandIn(&standIn);
    }
    printf("estimate %llu without, %llu with 64 MiB unreadable\n", estimates[0], estimates[1]);
    // The two processes differ by little else; 64 MiB counted would show at once.
    const ULONGLONG MiB = 1ULL << 20;
    EXPECT_LT(estimates[1], estimates[0] + 8 * MiB);
    EXPECT_GT(estimates[1] + 8 * MiB, estimates[0]);
}
