// The built MaroventAppWatcher.exe: PE headers, imports and resources, read with
// the platform's own calls where there are any.

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

// Checks the watcher executable found beside the test program in two forms: its raw bytes, in
// which the header and import tests walk the PE structures, and a module loaded as data, from
// which the resource tests enumerate and copy. The fixture prepares both before each test and
// stops the test if either is unusable, so test bodies use them without checking again. Raw bytes
// are laid out as on disk, so relative virtual addresses must first be translated through the
// section table. The version test needs neither form and passes the path to the version calls.
std::string WatcherPath()
{
    return GetProgramFolder() + "\\MaroventAppWatcher.exe";
}

// nt_ points into the buffer of image_, so image_ must not be changed or reassigned once SetUp has
// run.
class ImageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        image_ = ReadWholeFile(WatcherPath());
        // Tested before the headers are read, so that an empty or very short result fails here and
        // not in the casts below.
        ASSERT_GT(image_.size(), 1024u);
        const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image_.data());
        ASSERT_EQ(IMAGE_DOS_SIGNATURE, dos->e_magic);
        // The 32-bit layout is assumed at this point. Signature and FileHeader lie at the same
        // offsets in a 64-bit image, and the first test checks Machine and Magic.
        nt_ = reinterpret_cast<const IMAGE_NT_HEADERS32*>(image_.data() + dos->e_lfanew);
        ASSERT_EQ(static_cast<DWORD>(IMAGE_NT_SIGNATURE), nt_->Signature);
        // Loading as data runs no code and resolves no imports, so it doesn't depend on whether
        // the test process could execute the image.
        module_ = LoadLibraryExA(WatcherPath().c_str(), NULL, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module_, nullptr);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed assertion in SetUp, when the module may not have been
        // loaded.
        if (module_ != NULL) {
            FreeLibrary(module_);
        }
    }

    // File offset of a relative virtual address.
    const char* AtRva(DWORD rva) const
    {
        // Finds the section whose address range holds rva, end excluded, and moves the distance
        // from its start over to the raw data. With a section at 0x1000 stored at file offset
        // 0x400, rva 0x1010 gives the byte at 0x410. An address in no section, such as one in the
        // headers, gives NULL.
        const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt_);
        for (WORD i = 0; i < nt_->FileHeader.NumberOfSections; ++i, ++section) {
            if (rva >= section->VirtualAddress && rva < section->VirtualAddress + section->Misc.VirtualSize) {
                return image_.data() + section->PointerToRawData + (rva - section->VirtualAddress);
            }
        }
        return NULL;
    }

    std::string image_;
    const IMAGE_NT_HEADERS32* nt_ = NULL;
    HMODULE module_ = NULL;
};

// A resource name is either a string or a small number carried in the pointer itself, which must
// not be dereferenced. Numbers are recorded as "#1", the form EveryResourceIsUsEnglish turns back.
// Returning TRUE keeps the enumeration going.
BOOL CALLBACK CollectName(HMODULE, LPCSTR, LPSTR name, LONG_PTR list)
{
    reinterpret_cast<std::vector<std::string>*>(list)->push_back(
        IS_INTRESOURCE(name) ? "#" + std::to_string(reinterpret_cast<ULONG_PTR>(name)) : std::string(name));
    return TRUE;
}

BOOL CALLBACK CollectLanguage(HMODULE, LPCSTR, LPCSTR, WORD language, LONG_PTR list)
{
    reinterpret_cast<std::vector<WORD>*>(list)->push_back(language);
    return TRUE;
}

// A type with no resources gives an empty list, not an error.
std::vector<std::string> ResourceNames(HMODULE module, LPCSTR type)
{
    std::vector<std::string> names;
    EnumResourceNamesA(module, type, CollectName, reinterpret_cast<LONG_PTR>(&names));
    return names;
}

// The bytes are copied, so the result doesn't depend on the module staying loaded. A missing
// resource gives an empty string, which callers notice by size or by a failed search.
std::string ResourceBytes(HMODULE module, LPCSTR name, LPCSTR type)
{
    HRSRC found = FindResourceA(module, name, type);
    if (found == NULL) {
        return std::string();
    }
    HGLOBAL loaded = LoadResource(module, found);
    const char* bytes = static_cast<const char*>(LockResource(loaded));
    return bytes == NULL ? std::string() : std::string(bytes, SizeofResource(module, found));
}

#pragma pack(push, 2)
// Packed to 2 bytes an entry takes 14 bytes, as stored in the resource. Default alignment would
// pad it to 16 and shift each entry after the first.
struct GROUP_ICON_ENTRY {
    BYTE Width;
    BYTE Height;
    BYTE ColorCount;
    BYTE Reserved;
    WORD Planes;
    WORD BitCount;
    DWORD BytesInRes;
    WORD Id;
};
struct GROUP_ICON_DIR {
    WORD Reserved;
    WORD Type;
    WORD Count;
    // Stands for Count entries. The group's size must be checked before indexing past the first.
    GROUP_ICON_ENTRY Entries[1];
};
#pragma pack(pop)

}  // namespace

TEST_F(ImageTest, IsA32BitGuiImageForWindowsXpAndLater)
{
    EXPECT_EQ(IMAGE_FILE_MACHINE_I386, nt_->FileHeader.Machine);
    EXPECT_EQ(IMAGE_NT_OPTIONAL_HDR32_MAGIC, nt_->OptionalHeader.Magic);
    EXPECT_EQ(IMAGE_SUBSYSTEM_WINDOWS_GUI, nt_->OptionalHeader.Subsystem);
    EXPECT_EQ(5, nt_->OptionalHeader.MajorOperatingSystemVersion);
    EXPECT_EQ(1, nt_->OptionalHeader.MinorOperatingSystemVersion);
    EXPECT_EQ(5, nt_->OptionalHeader.MajorSubsystemVersion);
    EXPECT_EQ(1, nt_->OptionalHeader.MinorSubsystemVersion);
    const WORD flags = nt_->OptionalHeader.DllCharacteristics;
    EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE);
    EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_NX_COMPAT);
    EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE);
    // A movable base needs its relocations kept.
    EXPECT_GT(nt_->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC].Size, 0u);
}

TEST_F(ImageTest, ImportsFromSystemLibrariesOnly)
{
    const std::set<std::string> system = {"kernel32.dll", "advapi32.dll", "dbghelp.dll", "shlwapi.dll",
                                          "shell32.dll",  "msvcrt.dll",   "user32.dll",  "ntdll.dll"};
    const IMAGE_DATA_DIRECTORY& directory = nt_->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    const IMAGE_IMPORT_DESCRIPTOR* import = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(AtRva(directory.VirtualAddress));
    ASSERT_NE(import, nullptr);
    std::set<std::string> imported;
    // The descriptor array carries no count; an entry with a zero Name ends it.
    for (; import->Name != 0; ++import) {
        std::string name = AtRva(import->Name);
        for (char& c : name) {
            // DLL names are stored in whatever case the import library used, so they are lowered
            // before the lookup.
            c = static_cast<char>(tolower(c));
        }
        imported.insert(name);
        // rfind from position 0 can match only at the start, which makes it a prefix test for the
        // C runtime's API set names.
        EXPECT_TRUE(system.count(name) == 1 || name.rfind("api-ms-win-crt-", 0) == 0) << name;
    }
    EXPECT_EQ(1u, imported.count("dbghelp.dll"));
}

TEST_F(ImageTest, CarriesOnlyItsOwnManifest)
{
    // Comparing the whole list also catches a second manifest added by the linker. Number 1 is the
    // one Windows uses when it starts an executable.
    EXPECT_EQ(std::vector<std::string>{"#1"}, ResourceNames(module_, RT_MANIFEST));
    const std::string manifest = ResourceBytes(module_, MAKEINTRESOURCEA(1), RT_MANIFEST);
    EXPECT_NE(std::string::npos, manifest.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"));
    EXPECT_NE(std::string::npos, manifest.find(">true</dpiAware>"));
    EXPECT_EQ(std::string::npos, manifest.find("supportedOS"));
    EXPECT_EQ(std::string::npos, manifest.find("dependency"));
}

TEST_F(ImageTest, EveryResourceIsUsEnglish)
{
    const LPCSTR types[] = {RT_MANIFEST, RT_VERSION, RT_GROUP_ICON, RT_ICON};
    for (LPCSTR type : types) {
        for (const std::string& name : ResourceNames(module_, type)) {
            std::vector<WORD> languages;
            // Undoes the notation of CollectName: "#1" becomes the numeric id 1, any other name is
            // passed as a string.
            const LPCSTR id = name[0] == '#' ? MAKEINTRESOURCEA(atoi(name.c_str() + 1)) : name.c_str();
            EnumResourceLanguagesA(module_, type, id, CollectLanguage, reinterpret_cast<LONG_PTR>(&languages));
            // 1033 is 0x0409, US English. The list must hold exactly that, so the same resource in
            // a further language fails too.
            EXPECT_EQ(std::vector<WORD>{1033}, languages) << name;
        }
    }
}

TEST_F(ImageTest, HasTheVersionBlock)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(WatcherPath().c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(WatcherPath().c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = NULL;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    // Each half packs two 16-bit numbers: 0x00010000 is 1 and 0, and with a zero lower half the
    // version reads 1.0.0.0.
    EXPECT_EQ(0x00010000u, fixed->dwFileVersionMS);
    EXPECT_EQ(0u, fixed->dwFileVersionLS);
    EXPECT_EQ(0x00010000u, fixed->dwProductVersionMS);
    EXPECT_EQ(0u, fixed->dwProductVersionLS);
    EXPECT_EQ(0x3Fu, fixed->dwFileFlagsMask);
    EXPECT_EQ(0u, fixed->dwFileFlags);
    EXPECT_EQ(static_cast<DWORD>(VOS_NT_WINDOWS32), fixed->dwFileOS);
    EXPECT_EQ(static_cast<DWORD>(VFT_APP), fixed->dwFileType);
    EXPECT_EQ(0u, fixed->dwFileSubtype);
    EXPECT_EQ(0u, fixed->dwFileDateMS);
    EXPECT_EQ(0u, fixed->dwFileDateLS);

    WORD* translation = NULL;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
    // Four bytes are a single pair of language and code page. The pair, 0x0409 and 0x04B0
    // (Unicode), written as hex digits, forms the 040904B0 in the string keys below.
    ASSERT_EQ(4u, length);
    EXPECT_EQ(0x0409, translation[0]);
    EXPECT_EQ(0x04B0, translation[1]);

    const char* strings[][2] = {
        {"FileDescription", "Marovent Application Watcher"},
        {"FileVersion", "1.0.0.0"},
        {"InternalName", "MaroventAppWatcher.exe"},
        {"OriginalFilename", "MaroventAppWatcher.exe"},
        {"ProductName", "Marovent Application Watcher"},
        {"ProductVersion", "1.0.0.0"},
    };
    for (const auto& entry : strings) {
        char* value = NULL;
        const std::string key = std::string("\\StringFileInfo\\040904B0\\") + entry[0];
        // value points into block and is not a copy, so block must outlive its use.
        ASSERT_TRUE(VerQueryValueA(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &length)) << entry[0];
        EXPECT_EQ(std::string(entry[1]), std::string(value)) << entry[0];
    }
}

TEST_F(ImageTest, HasSixBitmapIconsWithAlpha)
{
    EXPECT_EQ(std::vector<std::string>{"IDI_ICON1"}, ResourceNames(module_, RT_GROUP_ICON));
    const std::string group = ResourceBytes(module_, "IDI_ICON1", RT_GROUP_ICON);
    ASSERT_GE(group.size(), 6u);
    const GROUP_ICON_DIR* directory = reinterpret_cast<const GROUP_ICON_DIR*>(group.data());
    ASSERT_EQ(6, directory->Count);
    // A 6-byte header and six 14-byte entries make 90 bytes. This has to hold before the loop
    // reads entries beyond the declared one.
    ASSERT_EQ(6u + 6u * sizeof(GROUP_ICON_ENTRY), group.size());

    const int sizes[] = {256, 128, 64, 48, 32, 16};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(sizes[i]);
        const GROUP_ICON_ENTRY& entry = directory->Entries[i];
        EXPECT_EQ(i + 1, entry.Id);
        // Width and Height are single bytes, so 256 is stored as 0; the remainder leaves the
        // smaller sizes as they are.
        EXPECT_EQ(sizes[i] % 256, entry.Width);
        EXPECT_EQ(sizes[i] % 256, entry.Height);
        EXPECT_EQ(32, entry.BitCount);

        const std::string image = ResourceBytes(module_, MAKEINTRESOURCEA(entry.Id), RT_ICON);
        ASSERT_GE(image.size(), sizeof(BITMAPINFOHEADER));
        // Icon images may also be stored as PNG, which Windows XP can't display.
        EXPECT_NE(0, memcmp(image.data(), "\x89PNG", 4));
        const BITMAPINFOHEADER* header = reinterpret_cast<const BITMAPINFOHEADER*>(image.data());
        EXPECT_EQ(sizeof(BITMAPINFOHEADER), header->biSize);
        EXPECT_EQ(sizes[i], header->biWidth);
        // The height counts the colour image and the transparency mask stacked below it, so a
        // 16-pixel icon states 32.
        EXPECT_EQ(2 * sizes[i], header->biHeight);
        EXPECT_EQ(32, header->biBitCount);
        EXPECT_EQ(static_cast<DWORD>(BI_RGB), header->biCompression);

        // A real alpha channel: transparent corners, an opaque middle, soft edges.
        const BYTE* pixels = reinterpret_cast<const BYTE*>(image.data()) + header->biSize;
        std::set<int> alphas;
        for (int p = 0; p < sizes[i] * sizes[i]; ++p) {
            // Each pixel is blue, green, red, alpha, so alpha is the fourth byte. The loop covers
            // the colour image only, 256 pixels for size 16, and stops before the mask.
            alphas.insert(pixels[p * 4 + 3]);
        }
        EXPECT_TRUE(alphas.count(0) && alphas.count(255));
        // Values besides 0 and 255 prove partial transparency, which an alpha channel made from a
        // one-bit mask would lack.
        EXPECT_GT(alphas.size(), 2u);
    }
}
