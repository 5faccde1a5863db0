// The block of annotations that an application keeps in its own memory, laid out
// for a reader that finds it in a full-memory dump and trusts nothing in it. The
// library writes it (MaroventSetCrashAnnotation); the folder's reader finds it in
// a dump's memory. Fixed-width fields: the reader need not be built by the same
// compiler, nor for the same architecture as the process.
#pragma once

#include <windows.h>

namespace marovent {

// "MRVN" "ANNO": the block's first two words. Found by the reader in a dump, and
// only taken for the block when the word after the version holds the address at
// which it was found: a copy of these words elsewhere (in the library's code, in
// a string) is not the block.
const ULONG32 AnnotationSignature1 = 0x4E56524D;
const ULONG32 AnnotationSignature2 = 0x4F4E4E41;
// The block of a 32-bit process holds its own address in one word (version 1);
// that of a 64-bit process in two (version 2: the low word where version 1 has
// it, the high word after the count). A reader of either architecture reads both.
const ULONG32 AnnotationVersion32 = 1;
const ULONG32 AnnotationVersion64 = 2;
#ifdef _WIN64
const ULONG32 AnnotationVersion = AnnotationVersion64;
#else
const ULONG32 AnnotationVersion = AnnotationVersion32;
#endif

const ULONG32 MostAnnotations = 64;
// The annotations that install sets from the executable's version resource where
// the application set none (its ProductName and ProductVersion): the names that
// Breakpad's servers group crashes by.
const char ProductAnnotationKey[] = "prod";
const char VersionAnnotationKey[] = "ver";
const ULONG32 LongestAnnotationKey = 64;     // bytes of UTF-8, no terminator
const ULONG32 LongestAnnotationValue = 1024;  // bytes of UTF-8, no terminator

// The files of the application's whose newest bytes the watcher copies at each
// dump (MaroventAddCrashAttachment): a block of its own, of entries laid out as
// the annotations' are, its key the bound in bytes (decimal digits), its value the
// file's full path (UTF-8). "MRVN" "ATCH".
const ULONG32 AttachmentSignature2 = 0x48435441;
const ULONG32 MostAttachments = 16;
// 0 asks for the default; no more than the largest may be asked for.
const ULONG32 DefaultAttachmentBytes = 1 << 20;
const ULONG32 LargestAttachmentBytes = 8 << 20;

// One key and its value. Begin and End are the entry's sequence, at its two ends:
// odd in both while the entry is being written, and the same even number in both
// once it is whole. A writer makes both odd before it touches the entry and the
// next even number, End first, once it is done; the sequence only ever climbs,
// through removals too (a removed entry is a whole one with no key), so no two
// states of an entry share a number. A reader reading the entry front to back
// takes it only when both ends hold the same even number and the key is not
// empty: a dump taken while the entry was rewritten (even removed and set again)
// shows it before, after, or not at all, never the front of one value and the
// back of another. An entry never written is all zero: free.
struct ANNOTATION_ENTRY {
    volatile LONG Begin;
    ULONG32 KeyLength;
    ULONG32 ValueLength;
    char Key[LongestAnnotationKey];
    char Value[LongestAnnotationValue];
    volatile LONG End;
};

// What both versions begin with.
struct ANNOTATION_HEADER {
    ULONG32 Signature1;
    ULONG32 Signature2;
    ULONG32 Version;
    ULONG32 Self;        // the block's own address in the process (its low word, in version 2)
    ULONG32 EntrySize;   // sizeof(ANNOTATION_ENTRY)
    ULONG32 EntryCount;  // how many entries follow, at most MostAnnotations
};
// Version 2 goes on with these before its entries.
struct ANNOTATION_HEADER_64 {
    ANNOTATION_HEADER Header;
    ULONG32 SelfHigh;  // the high word of the block's own address
    ULONG32 Reserved;
};

// The header of this build's blocks.
#ifdef _WIN64
typedef ANNOTATION_HEADER_64 BLOCK_HEADER;
#else
typedef ANNOTATION_HEADER BLOCK_HEADER;
#endif

struct ANNOTATION_BLOCK {
    BLOCK_HEADER Header;
    ANNOTATION_ENTRY Entries[MostAnnotations];
};

struct ATTACHMENT_BLOCK {
    BLOCK_HEADER Header;
    ANNOTATION_ENTRY Entries[MostAttachments];
};

// Fills the header of the block that lies at `block`, its first signature word
// last: a dump taken meanwhile finds no block rather than half of one.
inline void FillBlockHeader(BLOCK_HEADER* header, const void* block, ULONG32 signature2, ULONG32 entrySize,
                            ULONG32 entryCount)
{
    const ULONG_PTR self = reinterpret_cast<ULONG_PTR>(block);
#ifdef _WIN64
    ANNOTATION_HEADER& common = header->Header;
    header->SelfHigh = static_cast<ULONG32>(self >> 32);
#else
    ANNOTATION_HEADER& common = *header;
#endif
    common.Version = AnnotationVersion;
    common.Self = static_cast<ULONG32>(self);
    common.EntrySize = entrySize;
    common.EntryCount = entryCount;
    common.Signature2 = signature2;
    MemoryBarrier();
    common.Signature1 = AnnotationSignature1;
}

// How many bytes of the process's memory a block of either version takes, at most.
const ULONG32 LargestAnnotationBlock = sizeof(ANNOTATION_HEADER_64) + MostAnnotations * sizeof(ANNOTATION_ENTRY);

static_assert(sizeof(ANNOTATION_ENTRY) == 4 + 4 + 4 + 64 + 1024 + 4, "annotation entry");
static_assert(sizeof(ANNOTATION_HEADER) == 24 && sizeof(ANNOTATION_HEADER_64) == 32, "annotation header");
static_assert(sizeof(ANNOTATION_BLOCK) == sizeof(ANNOTATION_BLOCK::Header) + MostAnnotations * sizeof(ANNOTATION_ENTRY),
              "annotation block");

}  // namespace marovent
