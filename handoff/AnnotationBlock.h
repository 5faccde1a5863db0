// The block of annotations that an application keeps in its own memory, laid out
// for a reader that finds it in a full-memory dump and trusts nothing in it. The
// library writes it (MaroventSetCrashAnnotation); the folder's reader finds it in
// a dump's memory. Fixed-width fields: the reader need not be built by the same
// compiler, and the dump is of a 32-bit process.
#pragma once

#include <windows.h>

namespace marovent {

// "MRVN" "ANNO": the block's first two words. Found by the reader in a dump, and
// only taken for the block when the word after the version holds the address at
// which it was found: a copy of these words elsewhere (in the library's code, in
// a string) is not the block.
const ULONG32 AnnotationSignature1 = 0x4E56524D;
const ULONG32 AnnotationSignature2 = 0x4F4E4E41;
const ULONG32 AnnotationVersion = 1;

const ULONG32 MostAnnotations = 64;
const ULONG32 LongestAnnotationKey = 64;     // bytes of UTF-8, no terminator
const ULONG32 LongestAnnotationValue = 1024;  // bytes of UTF-8, no terminator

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

struct ANNOTATION_BLOCK {
    ULONG32 Signature1;
    ULONG32 Signature2;
    ULONG32 Version;
    ULONG32 Self;        // the block's own address in the process
    ULONG32 EntrySize;   // sizeof(ANNOTATION_ENTRY)
    ULONG32 EntryCount;  // how many entries follow, at most MostAnnotations
    ANNOTATION_ENTRY Entries[MostAnnotations];
};

static_assert(sizeof(ANNOTATION_ENTRY) == 4 + 4 + 4 + 64 + 1024 + 4, "annotation entry");
static_assert(sizeof(ANNOTATION_BLOCK) == 24 + MostAnnotations * sizeof(ANNOTATION_ENTRY), "annotation block");

}  // namespace marovent
