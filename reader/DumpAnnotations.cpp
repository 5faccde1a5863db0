// Finding an application's annotations in a dump of it. The block lies in the
// memory of the module that linked the library (its writable data), so only the
// dump's memory inside the modules' images is searched, not the whole dump:
// fast on a dump of gigabytes.
//
// Any local user may rewrite a dump, so the cost must not depend on what it
// claims: every byte of the dump's memory is searched at most once (the ranges
// together may hold no more bytes than the file, and the modules' images are
// merged before they are searched), through one buffer; the first block whose
// header holds up decides, at the price of one block's read. Time grows with the
// file's size and nothing else; memory with the size of its lists.

#include "DumpReader.h"

#include "../handoff/AnnotationBlock.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace marovent {

namespace {

// A stretch of the process's addresses, [Start, End).
struct SPAN {
    ULONGLONG Start;
    ULONGLONG End;
};

// How much memory is searched at a time.
const DWORD SearchChunkBytes = 1 << 20;
// The header that both versions begin with; a version 2 block's entries follow
// its longer header.
const DWORD BlockHeaderBytes = sizeof(ANNOTATION_HEADER);
// The block is aligned to its fields, at least to four bytes.
const ULONGLONG BlockAlignment = 4;

bool SpanStartsEarlier(const SPAN& a, const SPAN& b)
{
    return a.Start < b.Start;
}

// How far into the block of `version` its entries begin.
DWORD GetEntriesOffset(ULONG32 version)
{
    return version == AnnotationVersion64 ? sizeof(ANNOTATION_HEADER_64) : sizeof(ANNOTATION_HEADER);
}

// Whether `header`, found at `address`, is the block's: its signature, a version
// and entry size as written, its own address (in a version 2 block with the high
// word that follows the header, read only then) as the address it was found at,
// and its count within the bound.
bool IsBlockHeader(HANDLE file, ULONGLONG fileSize, const std::vector<MEMORY_RANGE>& ranges,
                   const ANNOTATION_HEADER& header, ULONGLONG address)
{
    if (header.Signature1 != AnnotationSignature1 || header.Signature2 != AnnotationSignature2 ||
        header.EntrySize != sizeof(ANNOTATION_ENTRY) || header.EntryCount > MostAnnotations) {
        return false;
    }
    if (header.Version == AnnotationVersion32) {
        return header.Self == address;
    }
    ULONG32 selfHigh = 0;
    return header.Version == AnnotationVersion64 &&
           ReadDumpMemory(file, fileSize, ranges, address + offsetof(ANNOTATION_HEADER_64, SelfHigh), &selfHigh,
                          sizeof(selfHigh)) &&
           ((static_cast<ULONGLONG>(selfHigh) << 32) | header.Self) == address;
}

// The entries of the block whose header lies at `address`. Whole entries go to
// `annotations`; false (and none) when the entries are not all in the dump or
// any of them claims a length beyond its bound.
bool ReadBlockEntries(HANDLE file, ULONGLONG fileSize, const std::vector<MEMORY_RANGE>& ranges,
                      const ANNOTATION_HEADER& header, ULONGLONG address, std::vector<ANNOTATION>* annotations)
{
    annotations->clear();
    std::vector<ANNOTATION_ENTRY> entries(header.EntryCount);
    if (entries.empty()) {
        return true;
    }
    if (!ReadDumpMemory(file, fileSize, ranges, address + GetEntriesOffset(header.Version), &entries[0],
                    static_cast<DWORD>(entries.size() * sizeof(ANNOTATION_ENTRY)))) {
        return false;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const ANNOTATION_ENTRY& entry = entries[i];
        // Being written, or rewritten while the dump was taken: left out. A whole
        // entry with no key is free.
        if (entry.Begin != entry.End || (entry.Begin & 1) != 0 || entry.KeyLength == 0) {
            continue;
        }
        if (entry.KeyLength > LongestAnnotationKey || entry.ValueLength > LongestAnnotationValue) {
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

// What a search has found: nothing yet, or a block (whose entries decide).
enum SEARCH_RESULT { SearchOn, BlockFound, SearchFailed };

// Searches [from, to) of `range` for the block, four bytes at a time, through
// `chunk`. A header that lies whole in the chunk is checked there; only one that
// runs past it is read again (the header's few bytes), so a forged memory full of
// signatures costs a bounded multiple of a plain one.
SEARCH_RESULT SearchRange(HANDLE file, ULONGLONG fileSize, const std::vector<MEMORY_RANGE>& ranges,
                          const MEMORY_RANGE& range, ULONGLONG from, ULONGLONG to, std::vector<ULONG32>* chunk,
                          std::vector<ANNOTATION>* annotations, ULONGLONG* blockAddress)
{
    // Aligned by the process's addresses, not the range's.
    const ULONGLONG misalignment = (range.Start + from) % BlockAlignment;
    from += misalignment != 0 ? BlockAlignment - misalignment : 0;
    for (ULONGLONG at = from; at < to; at += SearchChunkBytes) {
        const DWORD bytes = static_cast<DWORD>(to - at < SearchChunkBytes ? to - at : SearchChunkBytes);
        if (!ReadAt(file, fileSize, range.FileOffset + at, &(*chunk)[0], bytes)) {
            return SearchFailed;
        }
        const DWORD words = bytes / sizeof(ULONG32);
        for (DWORD i = 0; i < words; ++i) {
            if ((*chunk)[i] != AnnotationSignature1) {
                continue;
            }
            const ULONGLONG address = range.Start + at + i * sizeof(ULONG32);
            ANNOTATION_HEADER header;
            if ((words - i) * sizeof(ULONG32) >= BlockHeaderBytes) {
                memcpy(&header, &(*chunk)[i], BlockHeaderBytes);
            } else if (!ReadDumpMemory(file, fileSize, ranges, address, &header, BlockHeaderBytes)) {
                continue;
            }
            if (IsBlockHeader(file, fileSize, ranges, header, address)) {
                *blockAddress = address;
                return ReadBlockEntries(file, fileSize, ranges, header, address, annotations) ? BlockFound
                                                                                               : SearchFailed;
            }
        }
    }
    return SearchOn;
}

// Searches the dump's memory that lies in `spans` (disjoint, by address).
SEARCH_RESULT SearchSpans(HANDLE file, ULONGLONG fileSize, const std::vector<MEMORY_RANGE>& ranges,
                          const std::vector<SPAN>& spans, std::vector<ULONG32>* chunk,
                          std::vector<ANNOTATION>* annotations, ULONGLONG* blockAddress)
{
    for (size_t r = 0; r < ranges.size(); ++r) {
        const MEMORY_RANGE& range = ranges[r];
        const ULONGLONG rangeEnd = range.Start + range.Size;
        // The first span that ends past the range's start; from there on, each
        // span that begins before its end overlaps it.
        SPAN probe = {range.Start, range.Start};
        std::vector<SPAN>::const_iterator span =
            std::upper_bound(spans.begin(), spans.end(), probe, SpanStartsEarlier);
        if (span != spans.begin() && (span - 1)->End > range.Start) {
            --span;
        }
        for (; span != spans.end() && span->Start < rangeEnd; ++span) {
            const ULONGLONG from = (span->Start > range.Start ? span->Start : range.Start) - range.Start;
            const ULONGLONG to = (span->End < rangeEnd ? span->End : rangeEnd) - range.Start;
            const SEARCH_RESULT result = SearchRange(file, fileSize, ranges, range, from, to, chunk, annotations,
                                                      blockAddress);
            if (result != SearchOn) {
                return result;
            }
        }
    }
    return SearchOn;
}

// The modules' images as disjoint spans by address, empty ones left out, less
// the span `apart`, which is searched on its own.
std::vector<SPAN> MergeImages(const std::vector<MINIDUMP_MODULE>& modules, const SPAN& apart)
{
    std::vector<SPAN> images;
    for (size_t m = 0; m < modules.size(); ++m) {
        SPAN image = {modules[m].BaseOfImage, modules[m].BaseOfImage + modules[m].SizeOfImage};
        if (image.End <= image.Start) {
            continue;
        }
        // Cut around `apart`: at most two pieces are left.
        if (image.Start < apart.Start) {
            SPAN before = {image.Start, image.End < apart.Start ? image.End : apart.Start};
            images.push_back(before);
        }
        if (image.End > apart.End) {
            SPAN after = {image.Start > apart.End ? image.Start : apart.End, image.End};
            images.push_back(after);
        }
    }
    std::sort(images.begin(), images.end(), SpanStartsEarlier);
    std::vector<SPAN> merged;
    for (size_t i = 0; i < images.size(); ++i) {
        if (!merged.empty() && images[i].Start <= merged.back().End) {
            merged.back().End = images[i].End > merged.back().End ? images[i].End : merged.back().End;
        } else {
            merged.push_back(images[i]);
        }
    }
    return merged;
}

}  // namespace

bool FindDumpAnnotations(HANDLE file, std::vector<ANNOTATION>* annotations, ULONGLONG* blockAddress)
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
    std::vector<ULONG32> chunk(SearchChunkBytes / sizeof(ULONG32));
    // The executable first: where an application links the library. Where a DLL
    // linked it too, each has a block of its own, and the executable's is taken.
    SPAN executable = {modules[0].BaseOfImage, modules[0].BaseOfImage + modules[0].SizeOfImage};
    if (executable.End < executable.Start) {
        executable.End = executable.Start;  // past the top of the addresses: forged, and empty
    }
    std::vector<SPAN> spans;
    if (executable.End > executable.Start) {
        spans.push_back(executable);
    }
    SEARCH_RESULT result = SearchSpans(file, fileSize, ranges, spans, &chunk, annotations, blockAddress);
    if (result == SearchOn) {
        spans = MergeImages(modules, executable);
        result = SearchSpans(file, fileSize, ranges, spans, &chunk, annotations, blockAddress);
    }
    if (result != BlockFound) {
        annotations->clear();
        return false;
    }
    return true;
}

bool ReadDumpAnnotations(HANDLE file, std::vector<ANNOTATION>* annotations)
{
    ULONGLONG blockAddress = 0;
    return FindDumpAnnotations(file, annotations, &blockAddress);
}

}  // namespace marovent
