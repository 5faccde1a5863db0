// The ring of breadcrumbs that an application keeps in its own memory: the newest
// events before a crash (a command run, a document opened, a request sent), laid
// out for a reader that finds it in a full-memory dump and trusts nothing in it,
// as the annotation block is: the same header (its own address, an entry size and
// count), another second signature word.
#pragma once

#include "AnnotationBlock.h"

namespace marovent {

// "MRVN" "CRMB".
const ULONG32 BreadcrumbSignature2 = 0x424D5243;
const ULONG32 MostBreadcrumbs = 100;
const ULONG32 LongestBreadcrumbCategory = 32;  // bytes of UTF-8, no terminator
const ULONG32 LongestBreadcrumbMessage = 256;  // bytes of UTF-8, no terminator

// Tickets are taken in the order the events are added, from 1 to this and round
// again: a multiple of the ring's size, so ticket t always lies in entry
// t % MostBreadcrumbs, even across the round, and doubled it still fits 32 bits.
const ULONG32 LastBreadcrumbTicket = (0x7FFFFFFFUL / MostBreadcrumbs) * MostBreadcrumbs;

// One event. Begin and End are the entry's sequence at its two ends: odd in both
// while a writer fills it, and the same even number once it is whole, the writer's
// ticket doubled (a reader orders whole entries by it, as it climbs through the
// round). A writer takes an entry only by turning an even Begin odd in one step,
// and only from an older ticket's, so no two writers ever fill one entry at once
// and none overwrites a newer event; a reader takes an entry only when both ends
// hold the same even number, not zero.
struct BREADCRUMB_ENTRY {
    volatile LONG Begin;
    ULONG32 ThreadId;
    ULONG32 TimeLow;   // FILETIME, UTC
    ULONG32 TimeHigh;
    ULONG32 CategoryLength;
    ULONG32 MessageLength;
    char Category[LongestBreadcrumbCategory];
    char Message[LongestBreadcrumbMessage];
    volatile LONG End;
};

struct BREADCRUMB_RING {
    BLOCK_HEADER Header;
    BREADCRUMB_ENTRY Entries[MostBreadcrumbs];
};

// How many bytes of the process's memory a ring of either version takes, at most.
const ULONG32 LargestBreadcrumbRing = sizeof(ANNOTATION_HEADER_64) + MostBreadcrumbs * sizeof(BREADCRUMB_ENTRY);

static_assert(sizeof(BREADCRUMB_ENTRY) == 6 * 4 + 32 + 256 + 4, "breadcrumb entry");

}  // namespace marovent
