// Breadcrumbs: the newest events before a dump, in a ring of this library's own
// memory that every full-memory dump holds; the folder's reader finds it there.
// Adding one never waits for another thread and allocates nothing: a writer takes
// a ticket, and with it an entry of the ring, in one interlocked step each.

#include "MaroventCrashHandoff.h"

#include "../handoff/BreadcrumbRing.h"

#include <cstring>

namespace marovent {

namespace {

BREADCRUMB_RING breadcrumbRing;
// The last ticket taken: each event's place in the order they were added.
volatile LONG breadcrumbTicket = 0;
// 0: the ring's header not written yet; 1: being written; 2: done.
volatile LONG ringState = 0;

// Fills the ring's header once, its signature last: a dump taken meanwhile finds
// no ring rather than half of one. A writer that finds another one at it goes on
// without waiting; its entry is there by the time the header is.
void MakeRingFindable()
{
    if (ringState == 2 || InterlockedCompareExchange(&ringState, 1, 0) != 0) {
        return;
    }
    FillBlockHeader(&breadcrumbRing.Header, &breadcrumbRing, BreadcrumbSignature2, sizeof(BREADCRUMB_ENTRY),
                    MostBreadcrumbs);
    InterlockedExchange(&ringState, 2);
}

// How many bytes of `text` fit `most`: all of it, or as many as end on a
// character's boundary (a UTF-8 continuation byte never starts what is left out).
ULONG32 FitText(const char* text, ULONG32 most)
{
    ULONG32 length = 0;
    while (length < most && text[length] != '\0') {
        ++length;
    }
    if (length == most && text[length] != '\0') {
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    return length;
}

}  // namespace

}  // namespace marovent

using namespace marovent;

BOOL WINAPI MaroventAddCrashBreadcrumb(LPCSTR category, LPCSTR message)
{
    if (message == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    MakeRingFindable();
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // An entry that another writer is filling (odd) is passed over for the next
    // ticket's: a writer stopped in the middle of one costs the ring that entry
    // only. After a ring's worth of such entries, the event is dropped.
    for (ULONG32 attempt = 0; attempt < MostBreadcrumbs; ++attempt) {
        const LONG ticket = InterlockedIncrement(&breadcrumbTicket);
        // The entry is the one the sequence names, as a reader checks: the ticket
        // doubled, halved again (its top bit gone), around the ring.
        const ULONG whole = static_cast<ULONG>(ticket) * 2;
        BREADCRUMB_ENTRY* entry = &breadcrumbRing.Entries[(whole / 2) % MostBreadcrumbs];
        const LONG before = entry->Begin;
        const LONG writing = static_cast<LONG>(whole - 1);
        if ((before & 1) != 0 || InterlockedCompareExchange(&entry->Begin, writing, before) != before) {
            continue;
        }
        InterlockedExchange(&entry->End, writing);
        entry->ThreadId = GetCurrentThreadId();
        entry->TimeLow = now.dwLowDateTime;
        entry->TimeHigh = now.dwHighDateTime;
        entry->CategoryLength = category != NULL ? FitText(category, LongestBreadcrumbCategory) : 0;
        memcpy(entry->Category, category != NULL ? category : "", entry->CategoryLength);
        entry->MessageLength = FitText(message, LongestBreadcrumbMessage);
        memcpy(entry->Message, message, entry->MessageLength);
        // Whole: both ends the ticket doubled, End first.
        InterlockedExchange(&entry->End, static_cast<LONG>(whole));
        InterlockedExchange(&entry->Begin, static_cast<LONG>(whole));
        return TRUE;
    }
    SetLastError(ERROR_BUSY);
    return FALSE;
}
