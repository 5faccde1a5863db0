// Finding an application's annotations in a dump of it. The block lies in the
// memory of the module that linked the library (its writable data), so only the
// dump's memory inside the modules' images is searched, not the whole dump:
// fast on a dump of gigabytes. Everything found is checked before it is taken,
// and every read stays within the file and within the memory range it belongs to.

#include "DumpReader.h"

#include "AnnotationBlock.h"

#include <cstddef>
#include <cstring>

namespace marovent {

namespace {

// One range of the dumped process's memory and where its bytes lie in the file.
struct MEMORY_RANGE {
    ULONGLONG Start;
    ULONGLONG Size;
    ULONGLONG FileOffset;
};

// Bounds on what a dump may claim, well beyond any real one.
const ULONGLONG MostMemoryRanges = 1 << 20;
// How much memory is searched at a time.
const DWORD SearchChunkBytes = 1 << 20;
const DWORD BlockHeaderBytes = offsetof(ANNOTATION_BLOCK, Entries);

// The memory ranges of a full-memory dump (MemoryListStream where there is no
// Memory64ListStream), each within the file.
bool ReadMemoryRanges(HANDLE file, ULONGLONG fileSize, const std::vector<MINIDUMP_DIRECTORY>& directory,
                      std::vector<MEMORY_RANGE>* ranges)
{
    ranges->clear();
    const MINIDUMP_DIRECTORY* memory64 = FindStream(directory, Memory64ListStream);
    if (memory64 != NULL) {
        MINIDUMP_MEMORY64_LIST list;
        const DWORD listHeader = offsetof(MINIDUMP_MEMORY64_LIST, MemoryRanges);
        if (memory64->Location.DataSize < listHeader ||
            !ReadAt(file, fileSize, memory64->Location.Rva, &list, listHeader) ||
            list.NumberOfMemoryRanges > MostMemoryRanges ||
            (memory64->Location.DataSize - listHeader) / sizeof(MINIDUMP_MEMORY_DESCRIPTOR64) <
                list.NumberOfMemoryRanges) {
            return false;
        }
        std::vector<MINIDUMP_MEMORY_DESCRIPTOR64> descriptors(static_cast<size_t>(list.NumberOfMemoryRanges));
        if (!descriptors.empty() &&
            !ReadAt(file, fileSize, static_cast<ULONGLONG>(memory64->Location.Rva) + listHeader, &descriptors[0],
                    static_cast<DWORD>(descriptors.size() * sizeof(descriptors[0])))) {
            return false;
        }
        ULONGLONG offset = list.BaseRva;
        for (size_t i = 0; i < descriptors.size(); ++i) {
            const ULONGLONG size = descriptors[i].DataSize;
            if (offset > fileSize || size > fileSize - offset) {
                return false;
            }
            MEMORY_RANGE range = {descriptors[i].StartOfMemoryRange, size, offset};
            ranges->push_back(range);
            offset += size;
        }
        return true;
    }
    const MINIDUMP_DIRECTORY* memory = FindStream(directory, MemoryListStream);
    ULONG32 count = 0;
    if (memory == NULL || memory->Location.DataSize < sizeof(count) ||
        !ReadAt(file, fileSize, memory->Location.Rva, &count, sizeof(count)) || count > MostMemoryRanges ||
        (memory->Location.DataSize - sizeof(count)) / sizeof(MINIDUMP_MEMORY_DESCRIPTOR) < count) {
        return false;
    }
    std::vector<MINIDUMP_MEMORY_DESCRIPTOR> descriptors(count);
    if (count != 0 && !ReadAt(file, fileSize, static_cast<ULONGLONG>(memory->Location.Rva) + sizeof(count),
                              &descriptors[0], static_cast<DWORD>(count * sizeof(descriptors[0])))) {
        return false;
    }
    for (size_t i = 0; i < descriptors.size(); ++i) {
        const MINIDUMP_LOCATION_DESCRIPTOR& where = descriptors[i].Memory;
        if (static_cast<ULONGLONG>(where.Rva) + where.DataSize > fileSize) {
            return false;
        }
        MEMORY_RANGE range = {descriptors[i].StartOfMemoryRange, where.DataSize, where.Rva};
        ranges->push_back(range);
    }
    return true;
}

// The block at `address`, which lies in `range` at that range's `offset`, when it
// is one: its signature, version and entry size as written, its own address as
// the address it was found at, its count within the bound, and all of it within
// the range. Its whole entries go to `annotations`; false (and none) when any of
// them claims a length beyond its bound.
bool ReadBlockAt(HANDLE file, ULONGLONG fileSize, const MEMORY_RANGE& range, ULONGLONG offset,
                 std::vector<ANNOTATION>* annotations)
{
    const ULONGLONG address = range.Start + offset;
    ANNOTATION_BLOCK header;
    if (range.Size - offset < BlockHeaderBytes ||
        !ReadAt(file, fileSize, range.FileOffset + offset, &header, BlockHeaderBytes) ||
        header.Signature1 != AnnotationSignature1 || header.Signature2 != AnnotationSignature2 ||
        header.Version != AnnotationVersion || header.Self != address || header.EntrySize != sizeof(ANNOTATION_ENTRY) ||
        header.EntryCount > MostAnnotations ||
        range.Size - offset - BlockHeaderBytes < static_cast<ULONGLONG>(header.EntryCount) * header.EntrySize) {
        return false;
    }
    annotations->clear();
    for (ULONG32 i = 0; i < header.EntryCount; ++i) {
        ANNOTATION_ENTRY entry;
        if (!ReadAt(file, fileSize, range.FileOffset + offset + BlockHeaderBytes + i * sizeof(entry), &entry,
                    sizeof(entry))) {
            annotations->clear();
            return false;
        }
        // Free, being written, or torn by a write while the dump was taken: left out.
        if (entry.Begin == 0 || entry.Begin != entry.End || (entry.Begin & 1) != 0) {
            continue;
        }
        if (entry.KeyLength == 0 || entry.KeyLength > LongestAnnotationKey ||
            entry.ValueLength > LongestAnnotationValue) {
            annotations->clear();
            return false;  // forged
        }
        ANNOTATION annotation;
        annotation.Key.assign(entry.Key, entry.KeyLength);
        annotation.Value.assign(entry.Value, entry.ValueLength);
        annotations->push_back(annotation);
    }
    return true;
}

// Searches the part [from, to) of `range` for the block, four bytes at a time (the
// block is aligned at least that much).
bool FindBlockIn(HANDLE file, ULONGLONG fileSize, const MEMORY_RANGE& range, ULONGLONG from, ULONGLONG to,
                 std::vector<ANNOTATION>* annotations)
{
    std::vector<ULONG32> chunk(SearchChunkBytes / sizeof(ULONG32));
    from = (from + 3) & ~static_cast<ULONGLONG>(3);
    for (ULONGLONG at = from; at < to; at += SearchChunkBytes) {
        const DWORD bytes = static_cast<DWORD>(to - at < SearchChunkBytes ? to - at : SearchChunkBytes);
        if (!ReadAt(file, fileSize, range.FileOffset + at, &chunk[0], bytes)) {
            return false;
        }
        for (DWORD i = 0; i < bytes / sizeof(ULONG32); ++i) {
            if (chunk[i] == AnnotationSignature1 &&
                ReadBlockAt(file, fileSize, range, at + i * sizeof(ULONG32), annotations)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

bool ReadDumpAnnotations(HANDLE file, std::vector<ANNOTATION>* annotations)
{
    annotations->clear();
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
    // The executable first: where an application links the library.
    for (size_t m = 0; m < modules.size(); ++m) {
        const ULONGLONG imageStart = modules[m].BaseOfImage;
        const ULONGLONG imageEnd = imageStart + modules[m].SizeOfImage;
        for (size_t r = 0; r < ranges.size(); ++r) {
            const MEMORY_RANGE& range = ranges[r];
            const ULONGLONG rangeEnd = range.Start + range.Size;
            if (rangeEnd <= imageStart || range.Start >= imageEnd) {
                continue;
            }
            const ULONGLONG from = (imageStart > range.Start ? imageStart : range.Start) - range.Start;
            const ULONGLONG to = (imageEnd < rangeEnd ? imageEnd : rangeEnd) - range.Start;
            if (FindBlockIn(file, fileSize, range, from, to, annotations)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace marovent
