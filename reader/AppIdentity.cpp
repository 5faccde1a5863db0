// Which application a dump belongs to: its executable's path, or its file name
// with the product name of its version resource.

#include "AppIdentity.h"

#include "ImageMemory.h"
#include "OwnDumps.h"
#include "UserRecords.h"

#include <cstring>
#include <vector>

namespace marovent {

namespace {

const ULONG32 ResourceDirectoryIndex = 2;      // IMAGE_DIRECTORY_ENTRY_RESOURCE
const ULONG32 VersionResourceType = 16;        // RT_VERSION
const ULONG32 ResourceDirectoryBytes = 16;     // IMAGE_RESOURCE_DIRECTORY
const ULONG32 ResourceCountsOffset = 12;       // its NumberOfNamedEntries, NumberOfIdEntries
const ULONG32 ResourceEntryBytes = 8;          // IMAGE_RESOURCE_DIRECTORY_ENTRY
const ULONG32 ResourceHighBit = 0x80000000;    // a string name; a subdirectory
const ULONG32 ResourceDataBytes = 16;          // IMAGE_RESOURCE_DATA_ENTRY
const ULONG32 AnyResource = 0xFFFFFFFF;
// A version block's node: its length, its value's length and its type, then its
// key; its value and its children each start on a DWORD.
const DWORD VersionNodeHeaderBytes = 6;
const WORD VersionTextType = 1;                // the value's length counts WCHARs

// The resource directory entry at `offset` of the resource section (`base`,
// `size` bytes) for the type or name `id` (AnyResource: the first named by a
// number), leading to a subdirectory or, for `directory` false, to a data entry.
// `target`: its offset within the section.
bool FindResourceEntry(const IMAGE_READER& image, ULONG32 base, ULONG32 size, ULONG32 offset, ULONG32 id,
                       bool directory, ULONG32* target)
{
    WORD counts[2] = {0, 0};
    if (offset > size || size - offset < ResourceDirectoryBytes ||
        !ReadImageValue(image, static_cast<ULONGLONG>(base) + offset + ResourceCountsOffset, &counts)) {
        return false;
    }
    const DWORD listed = static_cast<DWORD>(counts[0]) + counts[1];
    const DWORD count = listed < MostResourceEntries ? listed : MostResourceEntries;
    const ULONG32 first = offset + ResourceDirectoryBytes;
    if (count == 0 || (size - first) / ResourceEntryBytes < count) {
        return false;
    }
    std::vector<ULONG32> entries(count * 2);
    if (!ReadImage(image, static_cast<ULONGLONG>(base) + first, &entries[0], count * ResourceEntryBytes)) {
        return false;
    }
    for (DWORD e = 0; e < count; ++e) {
        const ULONG32 name = entries[e * 2];
        const ULONG32 data = entries[e * 2 + 1];
        if ((name & ResourceHighBit) != 0 || (id != AnyResource && name != id) ||
            ((data & ResourceHighBit) != 0) != directory) {
            continue;
        }
        *target = data & ~ResourceHighBit;
        return *target < size;
    }
    return false;
}

// The product name of the image's version resource: its first name, its first
// language; and its product version where `version` asks for it (empty for none).
bool ReadImageProduct(const IMAGE_READER& image, std::wstring* product, std::wstring* version = NULL)
{
    ULONG32 base = 0;
    ULONG32 size = 0;
    ULONG32 names = 0;
    ULONG32 languages = 0;
    ULONG32 data = 0;
    ULONG32 entry[4] = {0, 0, 0, 0};  // OffsetToData (an RVA), Size, CodePage, Reserved
    if (!FindImageDirectory(image, ResourceDirectoryIndex, &base, &size) ||
        !FindResourceEntry(image, base, size, 0, VersionResourceType, true, &names) ||
        !FindResourceEntry(image, base, size, names, AnyResource, true, &languages) ||
        !FindResourceEntry(image, base, size, languages, AnyResource, false, &data) ||
        size - data < ResourceDataBytes || !ReadImageValue(image, static_cast<ULONGLONG>(base) + data, &entry) ||
        entry[1] == 0 || entry[1] > MostVersionBlockBytes) {
        return false;
    }
    std::vector<BYTE> block(entry[1]);
    if (!ReadImage(image, entry[0], &block[0], entry[1])) {
        return false;
    }
    if (version != NULL && !FindVersionString(&block[0], entry[1], L"ProductVersion", version)) {
        version->clear();
    }
    return FindVersionString(&block[0], entry[1], L"ProductName", product) && !product->empty();
}

// One node of a version block, within [start, end) of it.
struct VERSION_NODE {
    DWORD End;
    std::wstring Key;
    DWORD Value;     // where its value starts
    DWORD Children;  // where its first child starts
};

DWORD AlignToDword(DWORD offset)
{
    return (offset + 3) & ~3UL;
}

WORD ReadWord(const BYTE* block, DWORD offset)
{
    return static_cast<WORD>(block[offset] | (block[offset + 1] << 8));
}

bool ReadVersionNode(const BYTE* block, DWORD start, DWORD end, VERSION_NODE* node)
{
    if (start > end || end - start < VersionNodeHeaderBytes) {
        return false;
    }
    const WORD length = ReadWord(block, start);
    const WORD valueLength = ReadWord(block, start + 2);
    const WORD type = ReadWord(block, start + 4);
    if (length < VersionNodeHeaderBytes || length > end - start) {
        return false;
    }
    node->End = start + length;
    node->Key.clear();
    DWORD at = start + VersionNodeHeaderBytes;
    for (; at + 2 <= node->End && ReadWord(block, at) != 0; at += 2) {
        node->Key += static_cast<wchar_t>(ReadWord(block, at));
    }
    if (at + 2 > node->End) {
        return false;  // a key with no end
    }
    const DWORD value = AlignToDword(at + 2);
    node->Value = value < node->End ? value : node->End;
    const DWORD valueBytes = type == VersionTextType ? valueLength * 2UL : valueLength;
    const DWORD children = AlignToDword(node->Value + valueBytes);
    node->Children = children < node->End ? children : node->End;
    return true;
}

// The text of a string node's value: up to its end, or to a NUL before it.
std::wstring ReadVersionText(const BYTE* block, const VERSION_NODE& node)
{
    std::wstring text;
    for (DWORD at = node.Value; at + 2 <= node.End && ReadWord(block, at) != 0; at += 2) {
        text += static_cast<wchar_t>(ReadWord(block, at));
    }
    return text;
}

// The image of this process's executable, read where the loader put it.
bool ReadOwnMemory(void* context, ULONGLONG offset, void* buffer, DWORD bytes)
{
    memcpy(buffer, static_cast<const BYTE*>(context) + offset, bytes);
    return true;
}

}  // namespace

bool FindVersionString(const BYTE* block, DWORD bytes, const wchar_t* name, std::wstring* value)
{
    VERSION_NODE root;
    if (!ReadVersionNode(block, 0, bytes, &root) || root.Key != L"VS_VERSION_INFO") {
        return false;
    }
    // Every node is at least a header long and none overlaps the next, so the
    // walk reads each byte of the block a few times at most.
    VERSION_NODE info;
    for (DWORD i = root.Children; ReadVersionNode(block, i, root.End, &info); i = AlignToDword(info.End)) {
        if (info.Key != L"StringFileInfo") {
            continue;
        }
        VERSION_NODE table;
        for (DWORD t = info.Children; ReadVersionNode(block, t, info.End, &table); t = AlignToDword(table.End)) {
            VERSION_NODE text;
            for (DWORD s = table.Children; ReadVersionNode(block, s, table.End, &text); s = AlignToDword(text.End)) {
                if (text.Key == name) {
                    *value = ReadVersionText(block, text);
                    return true;
                }
            }
        }
    }
    return false;
}

bool ReadDumpProduct(HANDLE file, std::wstring* product)
{
    ULONGLONG fileSize = 0;
    MINIDUMP_HEADER header;
    std::vector<MINIDUMP_DIRECTORY> directory;
    std::vector<MINIDUMP_MODULE> modules;
    std::vector<MEMORY_RANGE> ranges;
    if (!ReadDumpDirectory(file, &fileSize, &header, &directory) ||
        !ReadModuleList(file, fileSize, FindStream(directory, ModuleListStream), &modules) ||
        !ReadMemoryRanges(file, fileSize, directory, &ranges)) {
        return false;
    }
    FILE_WINDOW window;
    OpenFileWindow(file, fileSize, &window);
    const IMAGE_READER image = {ReadWindowBytes, &window, &ranges, modules[0].BaseOfImage, modules[0].SizeOfImage};
    return ReadImageProduct(image, product);
}

APP_IDENTITY GetOwnIdentity()
{
    APP_IDENTITY own;
    own.Image = GetOwnImagePath();
    own.FileName = GetFileNamePart(own.Image);
    // The executable's own image, as the loader mapped it: the same walk as a
    // dump's, over memory that is there to read (SizeOfImage, from its own headers).
    const BYTE* base = reinterpret_cast<const BYTE*>(GetModuleHandleW(NULL));
    const IMAGE_NT_HEADERS* headers =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    std::vector<MEMORY_RANGE> ranges(1);
    ranges[0].Start = reinterpret_cast<ULONG_PTR>(base);
    ranges[0].Size = headers->OptionalHeader.SizeOfImage;
    ranges[0].FileOffset = 0;
    const IMAGE_READER image = {ReadOwnMemory, const_cast<BYTE*>(base), &ranges, ranges[0].Start,
                                headers->OptionalHeader.SizeOfImage};
    if (!ReadImageProduct(image, &own.Product, &own.Version)) {
        own.Product.clear();
    }
    own.Records = GetUploadRecordFolder();
    return own;
}

APP_IDENTITY ReadDumpIdentity(HANDLE file, const DUMP_FACTS& facts)
{
    APP_IDENTITY identity;
    identity.Image = facts.ProcessImage;
    identity.FileName = GetFileNamePart(facts.ProcessImage);
    if (!ReadDumpProduct(file, &identity.Product)) {
        identity.Product.clear();
    }
    return identity;
}

bool IsApplicationDump(const DUMP_FACTS& facts, const APP_IDENTITY& own)
{
    if (IsSamePath(facts.ProcessImage, own.Image)) {
        return true;
    }
    // By its product name only as the watcher saw it: the version resource in the
    // dump is anybody's to rewrite, and the reduced dump that the watcher vouched
    // for holds none of it, so the dump's own bytes would let another user's
    // rewrite hand one application's crash to another's server.
    return !own.Product.empty() && IsSamePath(GetFileNamePart(facts.ProcessImage), own.FileName) &&
           ReadMarkedApplication(own.Records, facts) == MakeApplicationKey(own);
}

std::string MakeApplicationKey(const APP_IDENTITY& identity)
{
    if (identity.Product.empty()) {
        return ToUtf8(identity.Image);
    }
    // Tabs and line ends part the record's fields and lines.
    std::wstring key = identity.FileName + L"|" + identity.Product;
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = key[i] == L'\t' || key[i] == L'\r' || key[i] == L'\n' ? L' ' : key[i];
    }
    // File names are one whatever their case. (Not CharLowerBuff: user32 stays
    // out of an application that never calls the window watch.)
    std::wstring lowered(key.size(), L'\0');
    const int mapped = LCMapStringW(LOCALE_INVARIANT, LCMAP_LOWERCASE, key.c_str(),
                                    static_cast<int>(identity.FileName.size()), &lowered[0],
                                    static_cast<int>(identity.FileName.size()));
    if (mapped == static_cast<int>(identity.FileName.size())) {
        key.replace(0, identity.FileName.size(), lowered, 0, identity.FileName.size());
    }
    return ToUtf8(key);
}

}  // namespace marovent
