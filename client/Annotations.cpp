// Annotations: keys and values that the application sets and that travel with
// every dump of it. They live in one block of this library's own memory, and a
// full-memory dump holds the whole of that memory: the folder's reader finds the
// block there. Nothing here allocates, and the crash path never touches it.

#include "MaroventCrashHandoff.h"

#include "Annotations.h"
#include "../handoff/AnnotationBlock.h"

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

// Fills the block's header the first time (inside the gate).
bool blockFindable = false;
void MakeBlockFindable()
{
    if (!blockFindable) {
        FillBlockHeader(&annotationBlock.Header, &annotationBlock, AnnotationSignature2, sizeof(ANNOTATION_ENTRY),
                        MostAnnotations);
        blockFindable = true;
    }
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
        if (entry->KeyLength == keyLength && memcmp(entry->Key, key, keyLength) == 0) {
            return entry;
        }
    }
    return NULL;
}

ANNOTATION_ENTRY* FindFreeEntry()
{
    for (ULONG32 i = 0; i < MostAnnotations; ++i) {
        if (annotationBlock.Entries[i].KeyLength == 0) {
            return &annotationBlock.Entries[i];
        }
    }
    return NULL;
}

// One step on, around the end of the numbers: 2^32 is even, so a whole entry's
// number stays even.
LONG NextSequence(LONG sequence)
{
    return static_cast<LONG>(static_cast<ULONG>(sequence) + 1);
}

// Both ends odd: the entry is being written.
void BeginEntryWrite(ANNOTATION_ENTRY* entry)
{
    const LONG writing = NextSequence(entry->Begin);
    InterlockedExchange(&entry->Begin, writing);
    InterlockedExchange(&entry->End, writing);
}

// Both ends the next even number, End first: the entry is whole again. The
// sequence never goes back, so a reader that saw one number at both ends saw one
// state of the entry.
void EndEntryWrite(ANNOTATION_ENTRY* entry)
{
    const LONG whole = NextSequence(entry->Begin);
    InterlockedExchange(&entry->End, whole);
    InterlockedExchange(&entry->Begin, whole);
}

void WriteEntry(ANNOTATION_ENTRY* entry, const char* key, ULONG32 keyLength, const char* value, ULONG32 valueLength)
{
    BeginEntryWrite(entry);
    entry->KeyLength = keyLength;
    memcpy(entry->Key, key, keyLength);
    entry->ValueLength = valueLength;
    memcpy(entry->Value, value, valueLength);
    EndEntryWrite(entry);
}

// The entries that the library set for the application (its product and version)
// rather than the application itself: they give way to the application's own
// keys in a full table, which keeps all MostAnnotations for the application.
bool libraryEntries[MostAnnotations];

// An entry of the library's, taken for a key of the application's; NULL for none.
ANNOTATION_ENTRY* FindLibraryEntry()
{
    for (ULONG32 i = 0; i < MostAnnotations; ++i) {
        if (libraryEntries[i]) {
            return &annotationBlock.Entries[i];
        }
    }
    return NULL;
}

// Removed: a whole entry with no key, its sequence climbing on.
void FreeEntry(ANNOTATION_ENTRY* entry)
{
    BeginEntryWrite(entry);
    entry->KeyLength = 0;
    entry->ValueLength = 0;
    EndEntryWrite(entry);
}

}  // namespace

bool SetLibraryAnnotation(const char* key, const char* value)
{
    const ULONG32 keyLength = BoundedLength(key, LongestAnnotationKey);
    const ULONG32 valueLength = BoundedLength(value, LongestAnnotationValue);
    if (keyLength == 0 || keyLength > LongestAnnotationKey || valueLength > LongestAnnotationValue) {
        return false;
    }
    EnterAnnotationGate();
    MakeBlockFindable();
    ANNOTATION_ENTRY* entry = FindEntry(key, keyLength) == NULL ? FindFreeEntry() : NULL;
    if (entry != NULL) {
        WriteEntry(entry, key, keyLength, value, valueLength);
        libraryEntries[entry - annotationBlock.Entries] = true;
    }
    LeaveAnnotationGate();
    return entry != NULL;
}

}  // namespace marovent

using namespace marovent;

BOOL WINAPI MaroventSetCrashAnnotation(LPCSTR key, LPCSTR value)
{
    const ULONG32 keyLength = key != NULL ? BoundedLength(key, LongestAnnotationKey) : 0;
    const ULONG32 valueLength = value != NULL ? BoundedLength(value, LongestAnnotationValue) : 0;
    if (keyLength == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);  // no key, or an empty one
        return FALSE;
    }
    if (keyLength > LongestAnnotationKey || valueLength > LongestAnnotationValue) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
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
        if (entry == NULL) {
            entry = FindLibraryEntry();
        }
        done = entry != NULL;
        if (done) {
            WriteEntry(entry, key, keyLength, value, valueLength);
        }
    }
    // Set or removed by the application: its own from now on.
    if (entry != NULL) {
        libraryEntries[entry - annotationBlock.Entries] = false;
    }
    LeaveAnnotationGate();
    if (!done) {
        SetLastError(ERROR_NO_MORE_ITEMS);  // every entry holds another key
    }
    return done ? TRUE : FALSE;
}

// Attachments: a block of their own, of entries laid out as annotations are. The
// path is made full here (the watcher runs in another folder) and kept as UTF-8.
namespace {

static_assert(MAROVENT_MOST_ATTACHMENTS == MostAttachments &&
                  MAROVENT_DEFAULT_ATTACHMENT_BYTES == DefaultAttachmentBytes &&
                  MAROVENT_LARGEST_ATTACHMENT_BYTES == LargestAttachmentBytes,
              "the header's bounds are the block's");

ATTACHMENT_BLOCK attachmentBlock;
volatile LONG attachmentGate = 0;
bool attachmentsFindable = false;

// A full path, as UTF-8, in a buffer of its own: no heap.
struct ATTACHMENT_PATH {
    char Text[LongestAnnotationValue + 1];
    ULONG32 Length;
};

// A path as the block keeps it: full, UTF-8, within the bound. The system's error
// where it cannot be.
bool MakeAttachmentPath(LPCWSTR path, ATTACHMENT_PATH* made)
{
    wchar_t full[LongestAnnotationValue + 1];
    const DWORD length = GetFullPathNameW(path, LongestAnnotationValue + 1, full, NULL);
    if (length == 0) {
        return false;
    }
    if (length > LongestAnnotationValue) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, full, static_cast<int>(length), made->Text,
                                          LongestAnnotationValue, NULL, NULL);
    if (bytes <= 0) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    made->Length = static_cast<ULONG32>(bytes);
    made->Text[made->Length] = '\0';
    return true;
}

// The entry of `path`, compared as the file system compares names (without
// regard to case); NULL for none.
ANNOTATION_ENTRY* FindAttachment(const ATTACHMENT_PATH& path)
{
    wchar_t wanted[LongestAnnotationValue + 1];
    const int wantedLength =
        MultiByteToWideChar(CP_UTF8, 0, path.Text, static_cast<int>(path.Length), wanted, LongestAnnotationValue);
    for (ULONG32 i = 0; wantedLength > 0 && i < MostAttachments; ++i) {
        ANNOTATION_ENTRY* entry = &attachmentBlock.Entries[i];
        wchar_t held[LongestAnnotationValue + 1];
        const int heldLength = entry->KeyLength == 0 ? 0
                                                     : MultiByteToWideChar(CP_UTF8, 0, entry->Value,
                                                                           static_cast<int>(entry->ValueLength), held,
                                                                           LongestAnnotationValue);
        if (heldLength == wantedLength &&
            CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, held, heldLength, wanted, wantedLength) == CSTR_EQUAL) {
            return entry;
        }
    }
    return NULL;
}

}  // namespace

BOOL WINAPI MaroventAddCrashAttachment(LPCWSTR path, DWORD maxBytes)
{
    if (path == NULL || path[0] == L'\0' || maxBytes > LargestAttachmentBytes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ATTACHMENT_PATH full;
    if (!MakeAttachmentPath(path, &full)) {
        return FALSE;
    }
    // The bound in decimal digits, written here: the formatting calls of user32
    // would bring that library to every application.
    char digits[16];
    ULONG32 digitCount = 0;
    for (DWORD left = maxBytes != 0 ? maxBytes : DefaultAttachmentBytes; left != 0 || digitCount == 0; left /= 10) {
        digits[digitCount++] = static_cast<char>('0' + left % 10);
    }
    char bound[16];
    const ULONG32 boundLength = digitCount;
    for (ULONG32 i = 0; i < digitCount; ++i) {
        bound[i] = digits[digitCount - 1 - i];
    }
    while (InterlockedCompareExchange(&attachmentGate, 1, 0) != 0) {
        Sleep(0);
    }
    if (!attachmentsFindable) {
        FillBlockHeader(&attachmentBlock.Header, &attachmentBlock, AttachmentSignature2, sizeof(ANNOTATION_ENTRY),
                        MostAttachments);
        attachmentsFindable = true;
    }
    ANNOTATION_ENTRY* entry = FindAttachment(full);
    for (ULONG32 i = 0; entry == NULL && i < MostAttachments; ++i) {
        if (attachmentBlock.Entries[i].KeyLength == 0) {
            entry = &attachmentBlock.Entries[i];
        }
    }
    if (entry != NULL) {
        WriteEntry(entry, bound, boundLength, full.Text, full.Length);
    }
    InterlockedExchange(&attachmentGate, 0);
    if (entry == NULL) {
        SetLastError(ERROR_NO_MORE_ITEMS);  // every entry holds another file
    }
    return entry != NULL ? TRUE : FALSE;
}

BOOL WINAPI MaroventRemoveCrashAttachment(LPCWSTR path)
{
    ATTACHMENT_PATH full;
    if (path == NULL || path[0] == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!MakeAttachmentPath(path, &full)) {
        return FALSE;
    }
    while (InterlockedCompareExchange(&attachmentGate, 1, 0) != 0) {
        Sleep(0);
    }
    ANNOTATION_ENTRY* entry = FindAttachment(full);
    if (entry != NULL) {
        FreeEntry(entry);
    }
    InterlockedExchange(&attachmentGate, 0);
    if (entry == NULL) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}
