#include "MinidumpWriter.h"

// dbghelp.h is not self-contained: it needs windows.h first.
#include <dbghelp.h>

bool WriteCrashDump(HANDLE process, EXCEPTION_POINTERS* exceptionPointers,
                    const std::string& dumpFileName, DWORD threadId)
{
    // No sharing: nobody can open the dump while it is being written, and the
    // handle is closed before we return so the access grant can work on it by name.
    HANDLE file = CreateFileA(dumpFileName.c_str(), 0x10000000, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }

    MINIDUMP_EXCEPTION_INFORMATION exceptionInfo;
    exceptionInfo.ThreadId = threadId;
    exceptionInfo.ExceptionPointers = exceptionPointers;
    // FALSE: the pointers and what they point to are in our address space (our copy
    // of the hand-off record), not in the crashed process.
    exceptionInfo.ClientPointers = FALSE;

    // Ask the handle rather than trust the id in the record: the dump must describe
    // the process we actually opened.
    const DWORD processId = GetProcessId(process);

    const BOOL written = MiniDumpWriteDump(process, processId, file,
                                           static_cast<MINIDUMP_TYPE>(MaroventDumpType),
                                           &exceptionInfo, NULL, NULL);
    CloseHandle(file);
    return written != FALSE;
}
