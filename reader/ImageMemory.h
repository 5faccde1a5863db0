// An image as a full-memory dump holds it: the module's PE headers and the data
// they lead to, read out of the dump's memory. The dump is outside input: every
// read stays within the module's own SizeOfImage and the file.
#pragma once

#include "DumpReader.h"

#include <windows.h>

#include <vector>

namespace marovent {

// The image of one module in the dump's memory, every read of it bounded by its
// SizeOfImage.
struct IMAGE_READER {
    READ_FILE_BYTES Read;
    void* Context;
    const std::vector<MEMORY_RANGE>* Ranges;
    ULONGLONG Base;
    ULONG32 Size;
};

// `bytes` from `offset` (an RVA) of the image; false past its SizeOfImage or
// where the dump does not hold them.
bool ReadImage(const IMAGE_READER& image, ULONGLONG offset, void* buffer, DWORD bytes);

template <typename VALUE>
bool ReadImageValue(const IMAGE_READER& image, ULONGLONG offset, VALUE* value)
{
    return ReadImage(image, offset, value, sizeof(*value));
}

// Where the data directory `index` of the image (IMAGE_DIRECTORY_ENTRY_*) lies
// and how long it is, from its PE32 or PE32+ headers. False where the image has
// no such entry, or an empty one.
bool FindImageDirectory(const IMAGE_READER& image, ULONG32 index, ULONG32* rva, ULONG32* bytes);

}  // namespace marovent
