// The baseline for the benchmark: the same dbghelp call the watcher makes, on the
// same published crash, with nothing else around it.
//   BareDump.exe OUTPUT.dmp
#include "../handoff/CrashHandoff.h"

#include <windows.h>
#include <dbghelp.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        return 2;
    }
    CRASH_HANDOFF_RECORD record;
    if (!ReadCrashHandoff(&record)) {
        return 3;
    }
    HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, record.ProcessId);
    HANDLE file = CreateFileA(argv[1], GENERIC_ALL, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (process == NULL || file == INVALID_HANDLE_VALUE) {
        return 4;
    }
    EXCEPTION_POINTERS pointers = GetHandoffExceptionPointers(&record);
    MINIDUMP_EXCEPTION_INFORMATION info = {record.ThreadId, &pointers, FALSE};
    const BOOL written = MiniDumpWriteDump(process, record.ProcessId, file, static_cast<MINIDUMP_TYPE>(0x343), &info,
                                           NULL, NULL);
    CloseHandle(file);
    CloseHandle(process);
    return written ? 0 : 5;
}
