#include "MinidumpWriter.h"

#include "DumpFile.h"

// dbghelp.h is not self-contained: it needs windows.h first.
#include <dbghelp.h>

bool WriteCrashDumpToFile(HANDLE process, EXCEPTION_POINTERS* exceptionPointers, HANDLE file, DWORD threadId)
{
    MINIDUMP_EXCEPTION_INFORMATION exceptionInfo;
    exceptionInfo.ThreadId = threadId;
    exceptionInfo.ExceptionPointers = exceptionPointers;
    // FALSE: the pointers and what they point to are in our address space (our copy
    // of the hand-off record), not in the crashed process.
    exceptionInfo.ClientPointers = FALSE;

    // Ask the handle rather than trust the id in the record: the dump must describe
    // the process we actually opened.
    const DWORD processId = GetProcessId(process);

    const BOOL written = MiniDumpWriteDump(process, processId, file, static_cast<MINIDUMP_TYPE>(MaroventDumpType),
                                           &exceptionInfo, NULL, NULL);
    return written != FALSE;
}

bool WriteCrashDump(HANDLE process, EXCEPTION_POINTERS* exceptionPointers,
                    const std::string& dumpFileName, DWORD threadId)
{
    HANDLE file = CreateNewFile(dumpFileName);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool written = WriteCrashDumpToFile(process, exceptionPointers, file, threadId);
    CloseHandle(file);
    return written;
}
