// Whether a dump fits on the dump folder's volume. A failed dump stays in place,
// so an application that crashes in a loop would otherwise fill the volume, and
// then every program on the machine fails to write.
#pragma once

#include <windows.h>

#include <string>

// What a dump holds besides memory (module, thread and handle lists, names,
// contexts), with room to spare.
const ULONGLONG DumpStreamAllowance = 4ULL << 20;

// The free space that must stay on the volume after a dump: 5% of the volume,
// but never more than 1 GiB.
const ULONGLONG DumpReserveCap = 1ULL << 30;
const ULONGLONG DumpReservePercent = 5;

// An upper estimate of the size of a full-memory dump of `process` (borrowed): its
// committed, readable memory, a descriptor per region and DumpStreamAllowance.
ULONGLONG EstimateDumpSize(HANDLE process);

// Whether `dumpBytes` can be written to a volume of `volumeBytes` with `freeBytes`
// free and still leave the reserve.
bool LeavesDumpReserve(ULONGLONG freeBytes, ULONGLONG volumeBytes, ULONGLONG dumpBytes);

// The same for the volume of `dumpFolder`, with the free space that the
// watcher's account may use (quotas included). True when the free space cannot
// be read at all: then the dump is tried, as it always was.
bool HasRoomForDump(const std::string& dumpFolder, ULONGLONG dumpBytes);
