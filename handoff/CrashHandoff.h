// The crash hand-off record: what a crashing application leaves for the watcher
// at the start of a named shared-memory section, and the watcher's reader of it.
#pragma once

#include <windows.h>

#include <cstddef>

// Name of the section the crashing application publishes. It lives in the
// session-local namespace, so a watcher only ever sees the crash of its own session.
#define MAROVENT_HANDOFF_MAPPING_NAME "Local\\MaroventFileMappingObject"

// The reader always maps this much, so the publisher must create at least this size.
const SIZE_T MaroventHandoffViewSize = 0x100000;

// 804 bytes, little-endian, no header: the x86 forms of the exception record and
// the thread context, then the failing thread's id and the crashed process's id.
// The record is passed to the dump writer byte for byte; only the ids are read.
struct CRASH_HANDOFF_RECORD {
    EXCEPTION_RECORD ExceptionRecord;
    CONTEXT Context;
    DWORD ThreadId;
    DWORD ProcessId;
};

// The layout is fixed by the publisher, which may be built by another compiler:
// any padding or a non-x86 CONTEXT would silently shift every field after it.
static_assert(sizeof(EXCEPTION_RECORD) == 80, "x86 EXCEPTION_RECORD is 80 bytes");
static_assert(sizeof(CONTEXT) == 716, "x86 CONTEXT is 716 bytes");
static_assert(offsetof(CRASH_HANDOFF_RECORD, ExceptionRecord) == 0, "record layout");
static_assert(offsetof(CRASH_HANDOFF_RECORD, Context) == 80, "record layout");
static_assert(offsetof(CRASH_HANDOFF_RECORD, ThreadId) == 796, "record layout");
static_assert(offsetof(CRASH_HANDOFF_RECORD, ProcessId) == 800, "record layout");
static_assert(sizeof(CRASH_HANDOFF_RECORD) == 804, "record size");

// Opens the hand-off mapping, copies the record into *record and releases the
// mapping before returning. False when there is no mapping or no full view of it;
// *record is then left as it was. The record in the mapping is never changed.
bool ReadCrashHandoff(CRASH_HANDOFF_RECORD* record);

DWORD GetHandoffProcessId(const CRASH_HANDOFF_RECORD* record);
DWORD GetHandoffThreadId(const CRASH_HANDOFF_RECORD* record);

// The pair points into *record itself (offsets 0 and 80), never into the mapping,
// so it stays valid exactly as long as the caller's copy.
EXCEPTION_POINTERS GetHandoffExceptionPointers(CRASH_HANDOFF_RECORD* record);
