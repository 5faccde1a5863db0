// The crash hand-off record: what a crashing application leaves for the watcher
// at the start of a named shared-memory section, and the watcher's reader of it.
#pragma once

#include <windows.h>

#include <cstddef>

// Name of the section the crashing application publishes. It lives in the
// session-local namespace, so a watcher only ever sees the crash of its own session.
// A 64-bit application and its watcher use a section of their own: its record
// holds the x64 forms, and a 32-bit and a 64-bit application in one session never
// read each other's records.
#ifdef _WIN64
#define MAROVENT_HANDOFF_MAPPING_NAME "Local\\MaroventFileMappingObject64"
#else
#define MAROVENT_HANDOFF_MAPPING_NAME "Local\\MaroventFileMappingObject"
#endif

// The watcher that an application of this architecture starts (next to itself,
// unless it names another), and the machine its image must be built for: a 64-bit
// watcher cannot read a 32-bit record, nor a 32-bit one dump a 64-bit process.
#ifdef _WIN64
#define MAROVENT_WATCHER_FILE_NAME L"MaroventAppWatcher64.exe"
const WORD MaroventWatcherMachine = IMAGE_FILE_MACHINE_AMD64;
const WORD MaroventWatcherOptionalHeaderMagic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
#else
#define MAROVENT_WATCHER_FILE_NAME L"MaroventAppWatcher.exe"
const WORD MaroventWatcherMachine = IMAGE_FILE_MACHINE_I386;
const WORD MaroventWatcherOptionalHeaderMagic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
#endif

// The reader always maps this much, so the publisher must create at least this size.
const SIZE_T MaroventHandoffViewSize = 0x100000;

// 804 bytes, little-endian, no header: the x86 forms of the exception record and
// the thread context, then the failing thread's id and the crashed process's id.
// The record is passed to the dump writer byte for byte; only the ids are read.
// In a 64-bit build the same fields in their x64 forms (the context aligned to 16
// bytes, as the system keeps it): 1408 bytes.
struct CRASH_HANDOFF_RECORD {
    EXCEPTION_RECORD ExceptionRecord;
    CONTEXT Context;
    DWORD ThreadId;
    DWORD ProcessId;
};

// The layout is fixed by the publisher, which may be built by another compiler:
// any padding or another CONTEXT would silently shift every field after it.
#ifdef _WIN64
static_assert(sizeof(EXCEPTION_RECORD) == 152, "x64 EXCEPTION_RECORD is 152 bytes");
static_assert(sizeof(CONTEXT) == 1232, "x64 CONTEXT is 1232 bytes");
static_assert(offsetof(CRASH_HANDOFF_RECORD, Context) == 160, "record layout");
static_assert(offsetof(CRASH_HANDOFF_RECORD, ThreadId) == 1392, "record layout");
static_assert(offsetof(CRASH_HANDOFF_RECORD, ProcessId) == 1396, "record layout");
static_assert(sizeof(CRASH_HANDOFF_RECORD) == 1408, "record size");
#else
static_assert(sizeof(EXCEPTION_RECORD) == 80, "x86 EXCEPTION_RECORD is 80 bytes");
static_assert(sizeof(CONTEXT) == 716, "x86 CONTEXT is 716 bytes");
static_assert(offsetof(CRASH_HANDOFF_RECORD, ExceptionRecord) == 0, "record layout");
static_assert(offsetof(CRASH_HANDOFF_RECORD, Context) == 80, "record layout");
static_assert(offsetof(CRASH_HANDOFF_RECORD, ThreadId) == 796, "record layout");
static_assert(offsetof(CRASH_HANDOFF_RECORD, ProcessId) == 800, "record layout");
static_assert(sizeof(CRASH_HANDOFF_RECORD) == 804, "record size");
#endif

// Where a context stands, on the architecture this is built for: its instruction
// pointer and its stack pointer.
inline ULONG_PTR GetInstructionPointer(const CONTEXT& context)
{
#ifdef _WIN64
    return static_cast<ULONG_PTR>(context.Rip);
#else
    return static_cast<ULONG_PTR>(context.Eip);
#endif
}
inline ULONG_PTR GetStackPointer(const CONTEXT& context)
{
#ifdef _WIN64
    return static_cast<ULONG_PTR>(context.Rsp);
#else
    return static_cast<ULONG_PTR>(context.Esp);
#endif
}

// Opens the hand-off mapping, copies the record into *record and releases the
// mapping before returning. False when there is no mapping or no full view of it;
// *record is then left as it was. The record in the mapping is never changed.
bool ReadCrashHandoff(CRASH_HANDOFF_RECORD* record);

DWORD GetHandoffProcessId(const CRASH_HANDOFF_RECORD* record);
DWORD GetHandoffThreadId(const CRASH_HANDOFF_RECORD* record);

// The pair points into *record itself (offsets 0 and 80), never into the mapping,
// so it stays valid exactly as long as the caller's copy.
EXCEPTION_POINTERS GetHandoffExceptionPointers(CRASH_HANDOFF_RECORD* record);
