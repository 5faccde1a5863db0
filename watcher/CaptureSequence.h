// The watcher's one job: turn the published crash into a dump file.
#pragma once

#include <windows.h>

// PROCESS_ALL_ACCESS as Vista and later define it. It is given as this number
// whatever the headers say, since older SDKs define a smaller mask.
const DWORD VistaProcessAllAccess = 0x1FFFFF;
// PROCESS_ALL_ACCESS as XP defines it. XP refuses Vista's mask outright, since it
// does not know bits 12 to 15, so the crashed process is opened with this one
// when the first is refused.
const DWORD XpProcessAllAccess = 0x1F0FFF;

typedef HANDLE(WINAPI* OpenProcessFunction)(DWORD access, BOOL inheritHandle, DWORD processId);

// Opens the crashed process with all access, inheritable: Vista's mask first,
// then XP's. NULL when neither is granted. `openProcess` is the system's
// OpenProcess except in tests.
HANDLE OpenCrashedProcess(DWORD processId, OpenProcessFunction openProcess = OpenProcess);

// One straight pass: read the hand-off record, open the crashed process, make sure
// the dump folder exists and has room for the dump, create the next free dump
// file, write the dump and open it to local users. Every failed step ends the pass
// quietly; nothing is reported.
void RunCaptureSequence();
