#include "DumpSpace.h"

namespace {

// One MINIDUMP_MEMORY_DESCRIPTOR64 in the dump's memory list per region.
const ULONGLONG MemoryDescriptorSize = 16;

bool IsDumpedRegion(const MEMORY_BASIC_INFORMATION& region)
{
    // dbghelp writes what it can read: committed pages that are neither
    // inaccessible nor guard pages.
    return region.State == MEM_COMMIT && (region.Protect & (PAGE_NOACCESS | PAGE_GUARD)) == 0;
}

}  // namespace

ULONGLONG EstimateDumpSize(HANDLE process)
{
    ULONGLONG bytes = DumpStreamAllowance;
    MEMORY_BASIC_INFORMATION region;
    ULONG_PTR address = 0;
    while (VirtualQueryEx(process, reinterpret_cast<void*>(address), &region, sizeof(region)) == sizeof(region)) {
        if (IsDumpedRegion(region)) {
            bytes += region.RegionSize + MemoryDescriptorSize;
        }
        const ULONG_PTR next = reinterpret_cast<ULONG_PTR>(region.BaseAddress) + region.RegionSize;
        if (next <= address) {
            break;  // the top of the address space wrapped around
        }
        address = next;
    }
    return bytes;
}

bool LeavesDumpReserve(ULONGLONG freeBytes, ULONGLONG volumeBytes, ULONGLONG dumpBytes)
{
    ULONGLONG reserve = volumeBytes / 100 * DumpReservePercent;
    if (reserve > DumpReserveCap) {
        reserve = DumpReserveCap;
    }
    return freeBytes >= reserve && freeBytes - reserve >= dumpBytes;
}

bool HasRoomForDump(const std::string& dumpFolder, ULONGLONG dumpBytes)
{
    ULARGE_INTEGER freeToUs;
    ULARGE_INTEGER volume;
    ULARGE_INTEGER freeOnVolume;
    if (!GetDiskFreeSpaceExA(dumpFolder.c_str(), &freeToUs, &volume, &freeOnVolume)) {
        return true;
    }
    return LeavesDumpReserve(freeToUs.QuadPart, volume.QuadPart, dumpBytes);
}
