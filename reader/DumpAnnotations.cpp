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
#include <cstdlib>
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
bool IsBlockHeader(HANDLE file, ULONGLONG fileSize, const std::vector<MEMORY_RANGE>& ranges, const BLOCK_KIND& kind,
                   const ANNOTATION_HEADER& header, ULONGLONG address)
{
    if (header.Signature1 != AnnotationSignature1 || header.Signature2 != kind.Signature2 ||
        header.EntrySize != kind.EntrySize || header.EntryCount > kind.MostEntries) {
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

// The `count` entries of a block, from `at`. Whole entries go to
// `annotations`; false (and none) when the entries are not all in the dump or
// any of them claims a length beyond its bound.
bool ReadBlockEntries(HANDLE file, ULONGLONG fileSize, const std::vector<MEMORY_RANGE>& ranges, ULONGLONG at,
                      ULONG32 count, std::vector<ANNOTATION>* annotations)
{
    annotations->clear();
    std::vector<ANNOTATION_ENTRY> entries(count);
    if (entries.empty()) {
        return true;
    }
    if (!ReadDumpMemory(file, fileSize, ranges, at, &entries[0],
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

// The buffers of one search: the chunk searched, and the window it is read through.
struct SEARCH_BUFFERS {
    std::vector<ULONG32> Chunk;
    FILE_WINDOW Window;
};

// What a search has found: nothing yet, or a block (whose entries decide).
enum SEARCH_RESULT { SearchOn, BlockFound, SearchFailed };

// A block found: its header and where it lies in the dumped process.
struct FOUND_HEADER {
    ANNOTATION_HEADER Header;
    ULONGLONG Address;
};

// Searches [from, to) of `range` for the block, four bytes at a time, through
// `chunk`. A header that lies whole in the chunk is checked there; only one that
// runs past it is read again (the header's few bytes), so a forged memory full of
// signatures costs a bounded multiple of a plain one.
SEARCH_RESULT SearchRange(HANDLE file, ULONGLONG fileSize, const std::vector<MEMORY_RANGE>& ranges,
                          const BLOCK_KIND& kind, const MEMORY_RANGE& range, ULONGLONG from, ULONGLONG to,
                          SEARCH_BUFFERS* buffers, FOUND_HEADER* found)
{
    // Aligned by the process's addresses, not the range's.
    const ULONGLONG misalignment = (range.Start + from) % BlockAlignment;
    from += misalignment != 0 ? BlockAlignment - misalignment : 0;
    for (ULONGLONG at = from; at < to; at += SearchChunkBytes) {
        const DWORD bytes = static_cast<DWORD>(to - at < SearchChunkBytes ? to - at : SearchChunkBytes);
        std::vector<ULONG32>* chunk = &buffers->Chunk;
        if (!ReadThroughWindow(&buffers->Window, range.FileOffset + at, &(*chunk)[0], bytes)) {
            return SearchFailed;
        }
        const DWORD words = bytes / sizeof(ULONG32);
        for (DWORD i = 0; i < words; ++i) {
            // The next word, where the chunk holds it, must be the kind's: in a memory
            // forged full of first words, most candidates end here without a read.
            if ((*chunk)[i] != AnnotationSignature1 || (i + 1 < words && (*chunk)[i + 1] != kind.Signature2)) {
                continue;
            }
            const ULONGLONG address = range.Start + at + i * sizeof(ULONG32);
            ANNOTATION_HEADER header;
            if ((words - i) * sizeof(ULONG32) >= BlockHeaderBytes) {
                memcpy(&header, &(*chunk)[i], BlockHeaderBytes);
            } else {
                // Through the window too: in a memory of many small ranges, nearly every
                // candidate runs on into the next range.
                if (!ReadDumpMemoryWith(ReadWindowBytes, &buffers->Window, ranges, address, &header,
                                        BlockHeaderBytes)) {
                    continue;
                }
            }
            if (IsBlockHeader(file, fileSize, ranges, kind, header, address)) {
                found->Header = header;
                found->Address = address;
                return BlockFound;
            }
        }
    }
    return SearchOn;
}

// Searches the dump's memory that lies in `spans` (disjoint, by address).
SEARCH_RESULT SearchSpans(HANDLE file, ULONGLONG fileSize, const std::vector<MEMORY_RANGE>& ranges,
                          const BLOCK_KIND& kind, const std::vector<SPAN>& spans, SEARCH_BUFFERS* buffers,
                          FOUND_HEADER* found)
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
            const SEARCH_RESULT result = SearchRange(file, fileSize, ranges, kind, range, from, to, buffers, found);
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

bool FindDumpBlock(HANDLE file, const BLOCK_KIND& kind, DUMP_BLOCK* block)
{
    MINIDUMP_HEADER header;
    std::vector<MINIDUMP_DIRECTORY> directory;
    std::vector<MINIDUMP_MODULE> modules;
    if (!ReadDumpDirectory(file, &block->FileSize, &header, &directory) ||
        !ReadModuleList(file, block->FileSize, FindStream(directory, ModuleListStream), &modules) ||
        !ReadMemoryRanges(file, block->FileSize, directory, &block->Ranges)) {
        return false;
    }
    SEARCH_BUFFERS buffers;
    buffers.Chunk.resize(SearchChunkBytes / sizeof(ULONG32));
    OpenFileWindow(file, block->FileSize, &buffers.Window);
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
    FOUND_HEADER found;
    SEARCH_RESULT result = SearchSpans(file, block->FileSize, block->Ranges, kind, spans, &buffers, &found);
    if (result == SearchOn) {
        spans = MergeImages(modules, executable);
        result = SearchSpans(file, block->FileSize, block->Ranges, kind, spans, &buffers, &found);
    }
    if (result != BlockFound) {
        return false;
    }
    block->Address = found.Address;
    block->Entries = found.Address + GetEntriesOffset(found.Header.Version);
    block->EntryCount = found.Header.EntryCount;
    return true;
}

bool FindDumpAnnotations(HANDLE file, std::vector<ANNOTATION>* annotations, ULONGLONG* blockAddress)
{
    annotations->clear();
    const BLOCK_KIND kind = {AnnotationSignature2, sizeof(ANNOTATION_ENTRY), MostAnnotations};
    DUMP_BLOCK block;
    if (!FindDumpBlock(file, kind, &block) ||
        !ReadBlockEntries(file, block.FileSize, block.Ranges, block.Entries, block.EntryCount, annotations)) {
        annotations->clear();
        return false;
    }
    *blockAddress = block.Address;
    return true;
}

bool ReadDumpAnnotations(HANDLE file, std::vector<ANNOTATION>* annotations)
{
    ULONGLONG blockAddress = 0;
    return FindDumpAnnotations(file, annotations, &blockAddress);
}

bool ReadDumpAttachments(HANDLE file, std::vector<ATTACHMENT_ORDER>* attachments)
{
    attachments->clear();
    const BLOCK_KIND kind = {AttachmentSignature2, sizeof(ANNOTATION_ENTRY), MostAttachments};
    DUMP_BLOCK block;
    std::vector<ANNOTATION> entries;
    if (!FindDumpBlock(file, kind, &block) ||
        !ReadBlockEntries(file, block.FileSize, block.Ranges, block.Entries, block.EntryCount, &entries)) {
        return false;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        ATTACHMENT_ORDER order;
        const unsigned long bytes = strtoul(entries[i].Key.c_str(), NULL, 10);
        order.MaxBytes = bytes == 0 || bytes > LargestAttachmentBytes ? LargestAttachmentBytes
                                                                       : static_cast<DWORD>(bytes);
        order.Path = FromUtf8(entries[i].Value);
        if (!order.Path.empty()) {
            attachments->push_back(order);
        }
    }
    return true;
}

}  // namespace marovent
