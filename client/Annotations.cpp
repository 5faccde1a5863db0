// Annotations: keys and values that the application sets and that travel with
// every dump of it. They live in one block of this library's own memory, and a
// full-memory dump holds the whole of that memory: the folder's reader finds the
// block there. Nothing here allocates, and the crash path never touches it.

#include "MaroventCrashHandoff.h"

#include "../reader/AnnotationBlock.h"

#include <cstring>

namespace marovent {

namespace {

ANNOTATION_BLOCK annotationBlock;

// Setters one at a time, whatever thread calls: a spin on one value, held for a
// copy of at most a kilobyte. A crash never needs it, and a dump reads the block
// from outside whatever a setter is doing.
volatile LONG annotationGate = 0;

void EnterAnnotationGate()
{
    while (InterlockedCompareExchange(&annotationGate, 1, 0) != 0) {
        Sleep(0);
    }
}

void LeaveAnnotationGate()
{
    InterlockedExchange(&annotationGate, 0);
}

// Fills the block's header the first time, its signature last: a dump taken
// meanwhile finds no block rather than half of one.
void MakeBlockFindable()
{
    if (annotationBlock.Signature1 != 0) {
        return;
    }
    annotationBlock.Version = AnnotationVersion;
    annotationBlock.Self = static_cast<ULONG32>(reinterpret_cast<ULONG_PTR>(&annotationBlock));
    annotationBlock.EntrySize = sizeof(ANNOTATION_ENTRY);
    annotationBlock.EntryCount = MostAnnotations;
    annotationBlock.Signature2 = AnnotationSignature2;
    MemoryBarrier();
    annotationBlock.Signature1 = AnnotationSignature1;
}

// The length of `text`, or `most` + 1 when it is longer than `most`.
ULONG32 BoundedLength(const char* text, ULONG32 most)
{
    ULONG32 length = 0;
    while (length <= most && text[length] != '\0') {
        ++length;
    }
    return length;
}

ANNOTATION_ENTRY* FindEntry(const char* key, ULONG32 keyLength)
{
    for (ULONG32 i = 0; i < MostAnnotations; ++i) {
        ANNOTATION_ENTRY* entry = &annotationBlock.Entries[i];
        if (entry->Begin != 0 && entry->KeyLength == keyLength && memcmp(entry->Key, key, keyLength) == 0) {
            return entry;
        }
    }
    return NULL;
}

ANNOTATION_ENTRY* FindFreeEntry()
{
    for (ULONG32 i = 0; i < MostAnnotations; ++i) {
        if (annotationBlock.Entries[i].Begin == 0) {
            return &annotationBlock.Entries[i];
        }
    }
    return NULL;
}

// Both ends odd: the entry is being written.
void BeginEntryWrite(ANNOTATION_ENTRY* entry)
{
    const LONG writing = entry->Begin | 1;
    InterlockedExchange(&entry->Begin, writing);
    InterlockedExchange(&entry->End, writing);
}

// Both ends the next even number, End first: the entry is whole again.
void EndEntryWrite(ANNOTATION_ENTRY* entry)
{
    LONG whole = entry->Begin + 1;
    if (whole == 0) {
        whole = 2;  // 0 means free
    }
    InterlockedExchange(&entry->End, whole);
    InterlockedExchange(&entry->Begin, whole);
}

void FreeEntry(ANNOTATION_ENTRY* entry)
{
    BeginEntryWrite(entry);
    entry->KeyLength = 0;
    entry->ValueLength = 0;
    InterlockedExchange(&entry->End, 0);
    InterlockedExchange(&entry->Begin, 0);
}

}  // namespace

}  // namespace marovent

using namespace marovent;

BOOL WINAPI MaroventSetCrashAnnotation(LPCSTR key, LPCSTR value)
{
    const ULONG32 keyLength = key != NULL ? BoundedLength(key, LongestAnnotationKey) : 0;
    const ULONG32 valueLength = value != NULL ? BoundedLength(value, LongestAnnotationValue) : 0;
    if (keyLength == 0 || keyLength > LongestAnnotationKey || valueLength > LongestAnnotationValue) {
        return FALSE;
    }
    EnterAnnotationGate();
    MakeBlockFindable();
    ANNOTATION_ENTRY* entry = FindEntry(key, keyLength);
    bool done = true;
    if (value == NULL) {
        if (entry != NULL) {
            FreeEntry(entry);
        }
    } else {
        if (entry == NULL) {
            entry = FindFreeEntry();
        }
        done = entry != NULL;
        if (done) {
            BeginEntryWrite(entry);
            entry->KeyLength = keyLength;
            memcpy(entry->Key, key, keyLength);
            entry->ValueLength = valueLength;
            memcpy(entry->Value, value, valueLength);
            EndEntryWrite(entry);
        }
    }
    LeaveAnnotationGate();
    return done ? TRUE : FALSE;
}
