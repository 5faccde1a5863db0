// Reading an image's PE headers out of a dump's memory.

#include "ImageMemory.h"

namespace marovent {

namespace {

// Where the PE format keeps what leads to the data directories.
const ULONG32 DosNewHeaderOffset = 0x3C;        // e_lfanew
const ULONG32 PeSignature = 0x00004550;         // "PE\0\0"
const ULONG32 FileHeaderBytes = 20;             // IMAGE_FILE_HEADER
const ULONG32 OptionalHeaderSizeOffset = 16;    // its SizeOfOptionalHeader
const USHORT Pe32Magic = 0x10B;
const USHORT Pe32PlusMagic = 0x20B;
const ULONG32 Pe32DirectoryCountOffset = 92;    // NumberOfRvaAndSizes
const ULONG32 Pe32PlusDirectoryCountOffset = 108;
const ULONG32 DataDirectoryBytes = 8;

}  // namespace

bool ReadImage(const IMAGE_READER& image, ULONGLONG offset, void* buffer, DWORD bytes)
{
    return offset <= image.Size && bytes <= image.Size - offset &&
           ReadDumpMemoryWith(image.Read, image.Context, *image.Ranges, image.Base + offset, buffer, bytes);
}

bool FindImageDirectory(const IMAGE_READER& image, ULONG32 index, ULONG32* rva, ULONG32* bytes)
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
    const ULONG32 entryOffset = countOffset + sizeof(ULONG32) + index * DataDirectoryBytes;
    ULONG32 count = 0;
    ULONG32 entry[2] = {0, 0};
    if (!ReadImageValue(image, optional + countOffset, &count) || count <= index ||
        entryOffset + DataDirectoryBytes > optionalBytes || !ReadImageValue(image, optional + entryOffset, &entry)) {
        return false;
    }
    *rva = entry[0];
    *bytes = entry[1];
    return *rva != 0 && *bytes != 0;
}

}  // namespace marovent
