// Breadcrumbs: the newest events before a dump, in a ring of this library's own
// memory that every full-memory dump holds; the folder's reader finds it there.
// Adding one never waits for another thread and allocates nothing: a writer takes
// a ticket, and with it an entry of the ring, in one interlocked step each.

#include "MaroventCrashHandoff.h"

#include "Breadcrumbs.h"
#include "../handoff/BreadcrumbRing.h"

#include <cstring>

namespace marovent {

namespace {

BREADCRUMB_RING breadcrumbRing;
// The last ticket taken: each event's place in the order they were added.
volatile LONG breadcrumbTicket = 0;
// For tests: called with BreadcrumbTicketTaken between a writer's ticket and its
// claim of the entry, and with BreadcrumbHalfFilled once the category is in.
void (*volatile writerStepHook)(int step) = NULL;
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

// The system time, read from the system once per clock tick. The time that
// GetSystemTimeAsFileTime gives changes only at the clock's tick on Windows, so a
// breadcrumb keeps the time of the tick it was added in; under Wine the call
// leaves the process each time (about 65 ns, two thirds of what a breadcrumb
// cost), while the tick count is read in it. A sequence word, odd while the
// cache is being written, keeps a reader from taking the time of one tick with
// the tick of another (x86 and x64 keep loads in their order, and the fields are
// volatile, so the compiler does too); a writer that finds another one writing
// it just uses its own reading, without waiting.
struct TICK_TIME {
    volatile LONG Sequence;  // 0: nothing yet
    volatile DWORD Tick;
    volatile DWORD TimeLow;
    volatile DWORD TimeHigh;
};
TICK_TIME tickTime = {0, 0, 0, 0};

FILETIME GetBreadcrumbTime()
{
    const DWORD tick = GetTickCount();
    const LONG before = tickTime.Sequence;
    FILETIME now;
    if (before != 0 && (before & 1) == 0 && tickTime.Tick == tick) {
        now.dwLowDateTime = tickTime.TimeLow;
        now.dwHighDateTime = tickTime.TimeHigh;
        if (tickTime.Sequence == before) {
            return now;
        }
    }
    GetSystemTimeAsFileTime(&now);
    const LONG writing = static_cast<LONG>(static_cast<ULONG>(before) + 1);
    if ((before & 1) == 0 && InterlockedCompareExchange(&tickTime.Sequence, writing, before) == before) {
        tickTime.Tick = tick;
        tickTime.TimeLow = now.dwLowDateTime;
        tickTime.TimeHigh = now.dwHighDateTime;
        InterlockedExchange(&tickTime.Sequence, static_cast<LONG>(static_cast<ULONG>(writing) + 1));
    }
    return now;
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

// The next ticket, round from the last to 1. One compare-exchange when no other
// writer takes one at the same moment; a retry only when another one did.
LONG TakeTicket()
{
    for (;;) {
        const LONG last = breadcrumbTicket;
        const LONG next = static_cast<ULONG32>(last) >= LastBreadcrumbTicket ? 1 : last + 1;
        if (InterlockedCompareExchange(&breadcrumbTicket, next, last) == last) {
            return next;
        }
    }
}

// Whether the entry's ticket `held` (0: never written) is newer than `ticket`,
// as tickets climb through the round: within half a round ahead of it.
bool IsNewerTicket(ULONG32 held, ULONG32 ticket)
{
    const ULONG32 ahead = held >= ticket ? held - ticket : held + LastBreadcrumbTicket - ticket;
    return held != 0 && ahead != 0 && ahead < LastBreadcrumbTicket / 2;
}

}  // namespace

void SetBreadcrumbTicket(LONG ticket)
{
    InterlockedExchange(&breadcrumbTicket, ticket);
}

void SetBreadcrumbWriterHook(void (*hook)(int step))
{
    writerStepHook = hook;
}

}  // namespace marovent

using namespace marovent;

BOOL WINAPI MaroventAddCrashBreadcrumb(LPCSTR category, LPCSTR message)
{
    if (message == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    MakeRingFindable();
    const FILETIME now = GetBreadcrumbTime();
    // An entry that another writer is filling (odd) is passed over for the next
    // ticket's: a writer stopped in the middle of one costs the ring that entry
    // only. After a ring's worth of such entries, the event is dropped. One whose
    // entry already holds a newer event (this writer was held between its two
    // steps while a ring's worth of others were added) is older than all of them,
    // and is dropped as the ring would drop it next.
    for (ULONG32 attempt = 0; attempt < MostBreadcrumbs; ++attempt) {
        const ULONG32 ticket = static_cast<ULONG32>(TakeTicket());
        void (*hook)(int) = writerStepHook;
        if (hook != NULL) {
            hook(BreadcrumbTicketTaken);
        }
        BREADCRUMB_ENTRY* entry = &breadcrumbRing.Entries[ticket % MostBreadcrumbs];
        const ULONG32 whole = ticket * 2;
        const LONG writing = static_cast<LONG>(whole - 1);
        LONG before = entry->Begin;
        // The entry's ticket, whole or being written, is (Begin + 1) / 2. An
        // older whole one is taken; one that another writer took first is looked
        // at again.
        while ((before & 1) == 0 && !IsNewerTicket((static_cast<ULONG32>(before) + 1) / 2, ticket)) {
            const LONG seen = InterlockedCompareExchange(&entry->Begin, writing, before);
            if (seen == before) {
                break;
            }
            before = seen;
        }
        if (IsNewerTicket((static_cast<ULONG32>(before) + 1) / 2, ticket)) {
            return TRUE;
        }
        if ((before & 1) != 0) {
            continue;
        }
        InterlockedExchange(&entry->End, writing);
        entry->ThreadId = GetCurrentThreadId();
        entry->TimeLow = now.dwLowDateTime;
        entry->TimeHigh = now.dwHighDateTime;
        entry->CategoryLength = category != NULL ? FitText(category, LongestBreadcrumbCategory) : 0;
        memcpy(entry->Category, category != NULL ? category : "", entry->CategoryLength);
        if (hook != NULL) {
            hook(BreadcrumbHalfFilled);
        }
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
