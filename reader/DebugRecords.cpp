// Reading a module's CodeView record out of the image in a dump's memory.

#include "DebugRecords.h"

#include "../symbols/DebugId.h"

#include <cstdio>
#include <cstring>

namespace marovent {

namespace {

// Where the PE format keeps what leads to the debug directory.
const ULONG32 DosNewHeaderOffset = 0x3C;        // e_lfanew
const ULONG32 PeSignature = 0x00004550;         // "PE\0\0"
const ULONG32 FileHeaderBytes = 20;             // IMAGE_FILE_HEADER
const ULONG32 OptionalHeaderSizeOffset = 16;    // its SizeOfOptionalHeader
const USHORT Pe32Magic = 0x10B;
const USHORT Pe32PlusMagic = 0x20B;
const ULONG32 Pe32DirectoryCountOffset = 92;    // NumberOfRvaAndSizes
const ULONG32 Pe32PlusDirectoryCountOffset = 108;
const ULONG32 DebugDirectoryIndex = 6;          // IMAGE_DIRECTORY_ENTRY_DEBUG
const ULONG32 DataDirectoryBytes = 8;
const ULONG32 DebugEntryBytes = 28;             // IMAGE_DEBUG_DIRECTORY
const ULONG32 DebugTypeOffset = 12;
const ULONG32 DebugSizeOffset = 16;
const ULONG32 DebugAddressOffset = 20;          // AddressOfRawData: where it lies once loaded
const ULONG32 CodeViewType = 2;                 // IMAGE_DEBUG_TYPE_CODEVIEW
const ULONG32 RsdsSignature = 0x53445352;       // "RSDS"
const ULONG32 RsdsNameOffset = 24;              // after the signature, the GUID and the age

// The image of one module in the dump's memory, every read of it bounded by its
// SizeOfImage.
struct IMAGE_READER {
    READ_FILE_BYTES Read;
    void* Context;
    const std::vector<MEMORY_RANGE>* Ranges;
    ULONGLONG Base;
    ULONG32 Size;
};

bool ReadImage(const IMAGE_READER& image, ULONGLONG offset, void* buffer, DWORD bytes)
{
    return offset <= image.Size && bytes <= image.Size - offset &&
           ReadDumpMemoryWith(image.Read, image.Context, *image.Ranges, image.Base + offset, buffer, bytes);
}

template <typename VALUE>
bool ReadImageValue(const IMAGE_READER& image, ULONGLONG offset, VALUE* value)
{
    return ReadImage(image, offset, value, sizeof(*value));
}

// Where the image's debug directory lies and how long it is.
bool FindDebugDirectory(const IMAGE_READER& image, ULONG32* rva, ULONG32* bytes)
{
    ULONG32 headers = 0;
    ULONG32 signature = 0;
    USHORT optionalBytes = 0;
    USHORT magic = 0;
    if (!ReadImageValue(image, DosNewHeaderOffset, &headers) || !ReadImageValue(image, headers, &signature) ||
        signature != PeSignature ||
        !ReadImageValue(image, static_cast<ULONGLONG>(headers) + sizeof(signature) + OptionalHeaderSizeOffset,
                        &optionalBytes)) {
        return false;
    }
    const ULONGLONG optional = static_cast<ULONGLONG>(headers) + sizeof(signature) + FileHeaderBytes;
    if (!ReadImageValue(image, optional, &magic) || (magic != Pe32Magic && magic != Pe32PlusMagic)) {
        return false;
    }
    const ULONG32 countOffset = magic == Pe32Magic ? Pe32DirectoryCountOffset : Pe32PlusDirectoryCountOffset;
    const ULONG32 entryOffset = countOffset + sizeof(ULONG32) + DebugDirectoryIndex * DataDirectoryBytes;
    ULONG32 count = 0;
    ULONG32 entry[2] = {0, 0};
    if (!ReadImageValue(image, optional + countOffset, &count) || count <= DebugDirectoryIndex ||
        entryOffset + DataDirectoryBytes > optionalBytes || !ReadImageValue(image, optional + entryOffset, &entry)) {
        return false;
    }
    *rva = entry[0];
    *bytes = entry[1];
    return *rva != 0 && *bytes >= DebugEntryBytes;
}

}  // namespace

bool ReadImageCodeViewRecord(READ_FILE_BYTES read, void* context, const std::vector<MEMORY_RANGE>& ranges,
                             const MINIDUMP_MODULE& module, std::vector<char>* record)
{
    record->clear();
    const IMAGE_READER image = {read, context, &ranges, module.BaseOfImage, module.SizeOfImage};
    ULONG32 directory = 0;
    ULONG32 directoryBytes = 0;
    if (!FindDebugDirectory(image, &directory, &directoryBytes)) {
        return false;
    }
    char entries[MostDebugDirectoryEntries * DebugEntryBytes];
    const ULONG32 count = directoryBytes / DebugEntryBytes < MostDebugDirectoryEntries
                              ? directoryBytes / DebugEntryBytes
                              : MostDebugDirectoryEntries;
    if (!ReadImage(image, directory, entries, count * DebugEntryBytes)) {
        return false;
    }
    for (ULONG32 e = 0; e < count; ++e) {
        ULONG32 type = 0;
        ULONG32 bytes = 0;
        ULONG32 address = 0;
        memcpy(&type, &entries[e * DebugEntryBytes + DebugTypeOffset], sizeof(type));
        memcpy(&bytes, &entries[e * DebugEntryBytes + DebugSizeOffset], sizeof(bytes));
        memcpy(&address, &entries[e * DebugEntryBytes + DebugAddressOffset], sizeof(address));
        if (type != CodeViewType || address == 0 || bytes <= RsdsNameOffset || bytes > MostCodeViewRecordBytes) {
            continue;
        }
        std::vector<char> found(bytes);
        DEBUG_IDENTITY identity;
        if (ReadImage(image, address, &found[0], bytes) && ParseCodeViewRecord(found, &identity)) {
            record->swap(found);
            return true;
        }
    }
    return false;
}

bool ParseCodeViewRecord(const std::vector<char>& record, DEBUG_IDENTITY* identity)
{
    ULONG32 signature = 0;
    if (record.size() <= RsdsNameOffset || record.size() > MostCodeViewRecordBytes) {
        return false;
    }
    memcpy(&signature, &record[0], sizeof(signature));
    const char* name = &record[RsdsNameOffset];
    const void* end = memchr(name, '\0', record.size() - RsdsNameOffset);
    if (signature != RsdsSignature || end == NULL || end == name) {
        return false;
    }
    const std::string path(name);
    const size_t slash = path.find_last_of("\\/");
    identity->DebugFile = slash == std::string::npos ? path : path.substr(slash + 1);
    ULONG32 age = 0;
    memcpy(&age, &record[sizeof(signature) + 16], sizeof(age));
    identity->DebugId = FormatDebugId(reinterpret_cast<const unsigned char*>(&record[sizeof(signature)]), age);
    return !identity->DebugFile.empty();
}

bool ReadCrashedModuleIdentity(HANDLE file, DEBUG_IDENTITY* identity)
{
    ULONGLONG fileSize = 0;
    MINIDUMP_HEADER header;
    std::vector<MINIDUMP_DIRECTORY> directory;
    std::vector<MINIDUMP_MODULE> modules;
    std::vector<MEMORY_RANGE> ranges;
    MINIDUMP_EXCEPTION_STREAM exception;
    if (!ReadDumpDirectory(file, &fileSize, &header, &directory) ||
        !ReadModuleList(file, fileSize, FindStream(directory, ModuleListStream), &modules) ||
        !ReadMemoryRanges(file, fileSize, directory, &ranges)) {
        return false;
    }
    const MINIDUMP_DIRECTORY* exceptionEntry = FindStream(directory, ExceptionStream);
    if (exceptionEntry == NULL || exceptionEntry->Location.DataSize < sizeof(exception) ||
        !ReadAt(file, fileSize, exceptionEntry->Location.Rva, &exception, sizeof(exception))) {
        return false;
    }
    const ULONGLONG address = exception.ExceptionRecord.ExceptionAddress;
    for (size_t m = 0; m < modules.size(); ++m) {
        const MINIDUMP_MODULE& module = modules[m];
        if (address < module.BaseOfImage || address - module.BaseOfImage >= module.SizeOfImage) {
            continue;
        }
        const MINIDUMP_LOCATION_DESCRIPTOR& cv = module.CvRecord;
        std::vector<char> record(cv.DataSize > RsdsNameOffset && cv.DataSize <= MostCodeViewRecordBytes ? cv.DataSize
                                                                                                        : 0);
        if (!record.empty() && ReadAt(file, fileSize, cv.Rva, &record[0], cv.DataSize) &&
            ParseCodeViewRecord(record, identity)) {
            return true;
        }
        FILE_WINDOW window;
        OpenFileWindow(file, fileSize, &window);
        return ReadImageCodeViewRecord(ReadWindowBytes, &window, ranges, module, &record) &&
               ParseCodeViewRecord(record, identity);
    }
    return false;
}

}  // namespace marovent
