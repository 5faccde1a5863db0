#include "CrashHandoff.h"

#include <cstring>

bool ReadCrashHandoff(CRASH_HANDOFF_RECORD* record)
{
    HANDLE mapping = NULL;
    void* view = NULL;
    bool copied = false;

    mapping = OpenFileMappingA(0xF001F, FALSE, MAROVENT_HANDOFF_MAPPING_NAME);
    if (mapping != NULL) {
        // A mapping smaller than the view, or one without write access, fails here
        // even though the record itself would fit: the view size is part of the contract.
        view = MapViewOfFile(mapping, 0xF001F, 0, 0, MaroventHandoffViewSize);
    }
    if (view != NULL) {
        // One plain pass of 32-bit words in ascending order: the record is taken as
        // it stands, nothing in it is checked, and the mapping is never written.
        const volatile DWORD* source = static_cast<const volatile DWORD*>(view);
        unsigned char* target = reinterpret_cast<unsigned char*>(record);
        for (size_t i = 0; i < sizeof(CRASH_HANDOFF_RECORD) / sizeof(DWORD); ++i) {
            const DWORD word = source[i];
            memcpy(target + i * sizeof(DWORD), &word, sizeof(DWORD));
        }
        copied = true;
    }

    if (view != NULL) {
        UnmapViewOfFile(view);
    }
    if (mapping != NULL) {
        CloseHandle(mapping);
    }
    return copied;
}

DWORD GetHandoffProcessId(const CRASH_HANDOFF_RECORD* record)
{
    return record->ProcessId;
}

DWORD GetHandoffThreadId(const CRASH_HANDOFF_RECORD* record)
{
    return record->ThreadId;
}

EXCEPTION_POINTERS GetHandoffExceptionPointers(CRASH_HANDOFF_RECORD* record)
{
    EXCEPTION_POINTERS pointers;
    pointers.ExceptionRecord = &record->ExceptionRecord;
    pointers.ContextRecord = &record->Context;
    return pointers;
}
