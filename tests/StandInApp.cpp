// Stands in for the main application: crashes for real, publishes the crash
// hand-off record, tells the test it is ready and stays alive until told to exit,
// or runs the watcher itself and exits with the watcher's exit code.
//
//   StandInApp.exe MODE TAG [WATCHER_PATH [WATCHER_ARGS...]]
//
// MODE: normal | raise | zero | none | small | readonly | params=N | pid=N | ended | allocate=MiB |
//       unreadable=MiB | stay=SECONDS
//       (several, joined by '+', e.g. "normal+allocate=16"). The crash is an access
//       violation, or with "raise" a raised exception with three parameters. With
//       "ended" the record names a process that has already exited but whose
//       handle the stand-in keeps open: it can be opened, not dumped. With
//       "unreadable" that much memory is committed that no dump can read, half of
//       it no-access and half guard pages. With "stay" it waits that long (600 s
//       by default) to be told to exit before it exits on its own.
// TAG:  suffix of the named events "Local\StandInReady-TAG" and "Local\StandInExit-TAG".

#include "TestSupport.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const DWORD StandInRaisedCode = 0xE0ABC001;
std::string mode;
std::string tag;
std::string watcherCommand;
HANDLE mapping = NULL;  // kept open until exit: the mapping dies with its last handle

bool HasMode(const char* name)
{
    return mode.find(name) != std::string::npos;
}

long ModeValue(const char* name, long fallback)
{
    const size_t at = mode.find(name);
    return at == std::string::npos ? fallback : strtol(mode.c_str() + at + strlen(name), NULL, 0);
}

void Publish(EXCEPTION_POINTERS* pointers)
{
    if (HasMode("none")) {
        return;
    }
    const bool small = HasMode("small");
    const bool readOnly = HasMode("readonly");
    mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, readOnly ? PAGE_READONLY : PAGE_READWRITE,
                                 0, small ? 4096 : static_cast<DWORD>(MaroventHandoffViewSize),
                                 MAROVENT_HANDOFF_MAPPING_NAME);
    if (mapping == NULL || readOnly) {
        return;  // a read-only section cannot be filled; its content does not matter
    }
    void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, small ? 4096 : 0);
    if (view == NULL) {
        return;
    }
    CRASH_HANDOFF_RECORD record;
    memset(&record, 0, sizeof(record));
    if (!HasMode("zero")) {
        record.ExceptionRecord = *pointers->ExceptionRecord;
        record.Context = *pointers->ContextRecord;
        record.ThreadId = GetCurrentThreadId();
        record.ProcessId = static_cast<DWORD>(ModeValue("pid=", static_cast<long>(GetCurrentProcessId())));
        PROCESS_INFORMATION ended;
        // Without arguments the stand-in ends at once with its usage error.
        if (HasMode("ended") && StartProgram("\"" + GetProgramFolder() + "\\StandInApp.exe\"", &ended)) {
            WaitForSingleObject(ended.hProcess, 60000);
            record.ProcessId = ended.dwProcessId;
            record.ThreadId = ended.dwThreadId;
        }
        record.ExceptionRecord.NumberParameters = static_cast<DWORD>(
            ModeValue("params=", static_cast<long>(record.ExceptionRecord.NumberParameters)));
    }
    memcpy(view, &record, sizeof(record));
    UnmapViewOfFile(view);
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers)
{
    // The crashing thread stays in here until the end, so the dump shows it
    // stopped at the fault.
    Publish(pointers);
    if (!watcherCommand.empty()) {
        ExitProcess(RunProgram(watcherCommand));
    }
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, ("Local\\StandInReady-" + tag).c_str());
    HANDLE exitEvent = OpenEventA(SYNCHRONIZE, FALSE, ("Local\\StandInExit-" + tag).c_str());
    if (ready != NULL) {
        SetEvent(ready);
    }
    // A bound, so that a test that never tells it leaves no process behind; long
    // runs (the benchmark's many rounds on a large process) ask for more.
    if (exitEvent != NULL) {
        WaitForSingleObject(exitEvent, static_cast<DWORD>(ModeValue("stay=", 600)) * 1000);
    }
    ExitProcess(pointers->ExceptionRecord->ExceptionCode);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: StandInApp MODE TAG [WATCHER_COMMAND_LINE]\n");
        return 2;
    }
    mode = argv[1];
    tag = argv[2];
    if (argc > 3) {
        watcherCommand = "\"" + std::string(argv[3]) + "\"";
    }
    for (int i = 4; i < argc; ++i) {
        watcherCommand += " " + std::string(argv[i]);
    }

    // Grow the process when asked to, so that dumps of a given size can be measured.
    const long allocateMiB = ModeValue("allocate=", 0);
    if (allocateMiB > 0) {
        const SIZE_T bytes = static_cast<SIZE_T>(allocateMiB) << 20;
        unsigned char* block = static_cast<unsigned char*>(
            VirtualAlloc(NULL, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        for (SIZE_T i = 0; block != NULL && i < bytes; i += 4096) {
            block[i] = static_cast<unsigned char>(i >> 12);
        }
    }

    const long unreadableMiB = ModeValue("unreadable=", 0);
    if (unreadableMiB > 0) {
        const SIZE_T half = static_cast<SIZE_T>(unreadableMiB) << 19;
        VirtualAlloc(NULL, half, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
        VirtualAlloc(NULL, half, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE | PAGE_GUARD);
    }

    SetUnhandledExceptionFilter(OnUnhandledException);
    if (HasMode("raise")) {
        const ULONG_PTR parameters[3] = {0x11, 0x22, 0x33};
        RaiseException(StandInRaisedCode, EXCEPTION_NONCONTINUABLE, 3, parameters);
    }
    // A real access violation: a write to an address nobody maps.
    volatile int* volatile nowhere = reinterpret_cast<int*>(0x10);
    *nowhere = 42;
    return 1;
}
