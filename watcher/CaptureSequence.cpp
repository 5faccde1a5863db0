#include "CaptureSequence.h"

#include "../dump/DumpAccess.h"
#include "../dump/DumpNaming.h"
#include "../dump/MinidumpWriter.h"
#include "../handoff/CrashHandoff.h"

#include <windows.h>
#include <shlwapi.h>

#include <string>

void RunCaptureSequence()
{
    CRASH_HANDOFF_RECORD record;
    if (!ReadCrashHandoff(&record)) {
        return;
    }

    // 0x1FFFFF is PROCESS_ALL_ACCESS as Vista and later define it; older SDK headers
    // define a smaller mask, so the number is given as is. The handle is never
    // closed here: it lives until the watcher exits, moments after this pass.
    HANDLE process = OpenProcess(0x1FFFFF, TRUE, GetHandoffProcessId(&record));
    if (process == NULL) {
        return;
    }

    const std::string dumpFolder = GetDumpFolderPath();
    if (dumpFolder.empty()) {
        return;
    }

    // The folder inherits its parent's security. Whether creating it worked is
    // decided by looking again, not by the result of the call.
    if (!PathFileExistsA(dumpFolder.c_str())) {
        CreateDirectoryA(dumpFolder.c_str(), NULL);
    }
    if (!PathFileExistsA(dumpFolder.c_str())) {
        return;
    }

    // Not tested: an empty name simply makes the writer fail to create the file.
    const std::string dumpFileName = FindFreeDumpFileName(dumpFolder);

    // An x86 exception record holds at most 15 parameters, but dbghelp trusts the
    // count it is given and copies that many from the record: a garbage count makes
    // it read past our copy, corrupting the dump or overrunning the stack. No real
    // crash produces a larger count, so a valid record still goes through unchanged.
    if (record.ExceptionRecord.NumberParameters > EXCEPTION_MAXIMUM_PARAMETERS) {
        record.ExceptionRecord.NumberParameters = EXCEPTION_MAXIMUM_PARAMETERS;
    }
    EXCEPTION_POINTERS exceptionPointers = GetHandoffExceptionPointers(&record);

    if (!WriteCrashDump(process, &exceptionPointers, dumpFileName,
                        GetHandoffThreadId(&record))) {
        return;
    }

    GrantDumpFileAccess(dumpFileName);
}
