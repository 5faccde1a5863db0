// Helpers shared by the Windows test programs.
#pragma once

#include "../handoff/CrashHandoff.h"

#include <windows.h>
#include <dbghelp.h>

#include <string>
#include <vector>

// Folder of the running test program; the watcher and the stand-in are built next to it.
std::string GetProgramFolder();

// True under Wine, which differs from Windows in a few places the tests name.
bool IsRunningUnderWine();

// A running stand-in application that has crashed and published its record.
struct STAND_IN {
    HANDLE Process;
    DWORD ProcessId;
    HANDLE ExitEvent;
};

// Starts StandInApp.exe with `mode` and waits until it has crashed and published
// (a handshake through a named event, not a sleep). False if it never got there.
bool StartStandIn(const std::string& mode, STAND_IN* standIn);
// Lets the stand-in exit and waits for it.
void StopStandIn(STAND_IN* standIn);

// Starts a program without waiting for it; the caller closes both handles.
bool StartProgram(const std::string& commandLine, PROCESS_INFORMATION* info);

// Runs a program to its end and returns its exit code (0xDEADDEAD if it could not
// be started or did not end within the time limit).
DWORD RunProgram(const std::string& commandLine, DWORD timeoutMs = 300000);

// The watcher and the error-reporting helper that programs of the test's
// architecture use.
#ifdef _WIN64
#define TEST_WATCHER_NAME "MaroventAppWatcher64.exe"
#define TEST_HELPER_NAME "MaroventWerHelper64.dll"
#else
#define TEST_WATCHER_NAME "MaroventAppWatcher.exe"
#define TEST_HELPER_NAME "MaroventWerHelper.dll"
#endif

// A dump file mapped into memory and read through dbghelp's own reader.
struct DUMP_VIEW {
    HANDLE File;
    HANDLE Mapping;
    void* Base;
};
bool OpenDump(const std::string& path, DUMP_VIEW* dump);
void CloseDump(DUMP_VIEW* dump);
// The stream of that type, or NULL.
void* ReadStream(const DUMP_VIEW& dump, ULONG streamType, ULONG* size = NULL);
const MINIDUMP_HEADER* GetDumpHeader(const DUMP_VIEW& dump);
// Base names (lower case) of the modules in the dump's module list.
std::vector<std::string> GetModuleNames(const DUMP_VIEW& dump);

// Checks, with gtest assertions, that the dump at `path` holds the crash exactly as
// `record` describes it (thread, exception, parameters, context byte for byte), the
// dump type's flags, full memory and the stand-in's module.
void ExpectDumpOfRecord(const std::string& path, const CRASH_HANDOFF_RECORD& record, DWORD expectedParameters);

// "<folder>\MaroventTempFile<number>.dmp"
std::string DumpFileName(const std::string& folder, int number);

bool FileExists(const std::string& path);
// The file's DACL in SDDL form, as the system reports it; empty when it cannot be
// read. A grant to LOCAL changes it: on Windows by the new entry, under Wine (which
// keeps access lists as Unix mode bits) by the entries it derives from those bits.
std::string ReadDaclText(const std::string& path);
std::string ReadWholeFile(const std::string& path);
// Deletes every file in the folder and the folder itself; missing is fine.
void RemoveFolder(const std::string& path);
