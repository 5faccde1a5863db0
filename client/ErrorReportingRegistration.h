// What an application tells the error-reporting helper (MaroventWerHelper.dll)
// about itself. The helper runs in the system's error-reporting process, reads
// this record from the crashed application's memory at the address the
// application registered, and trusts nothing in it that it has not checked: the
// size and version first, then every address by reading through it.
#pragma once

#include <windows.h>

// The helper's file, next to the watcher, and the width of an address in the
// record: the system loads a helper of the application's own architecture.
#ifdef _WIN64
#define MAROVENT_WER_REGISTRATION_VERSION 2UL
#define MAROVENT_WER_HELPER_NAME L"MaroventWerHelper64.dll"
typedef ULONG64 MAROVENT_WER_ADDRESS;
#else
#define MAROVENT_WER_REGISTRATION_VERSION 1UL
#define MAROVENT_WER_HELPER_NAME L"MaroventWerHelper.dll"
typedef ULONG32 MAROVENT_WER_ADDRESS;
#endif

// Fixed-width fields: the record is read by another process, which need not be
// built by the same compiler.
typedef struct MAROVENT_WER_REGISTRATION {
    DWORD Size;     // sizeof(MAROVENT_WER_REGISTRATION)
    DWORD Version;  // MAROVENT_WER_REGISTRATION_VERSION
    // The application's view of the hand-off section (a CRASH_HANDOFF_RECORD).
    MAROVENT_WER_ADDRESS HandoffView;
    // The application's crash claim (a LONG): 0 while no crash has been claimed.
    // A crash already claimed inside the application is being handed off by the
    // application itself.
    MAROVENT_WER_ADDRESS CrashClaimed;
} MAROVENT_WER_REGISTRATION;

// The record that the system's error reporting hands a helper. Declared here in
// full, since SDK headers older than Windows 10 version 2004 lack the last two
// fields; the system says in dwSize how much of it it filled.
typedef struct MAROVENT_WER_EXCEPTION_INFORMATION {
    DWORD dwSize;
    HANDLE hProcess;
    HANDLE hThread;
    EXCEPTION_RECORD exceptionRecord;
    CONTEXT context;
    PCWSTR pwszReportId;
    BOOL bIsFatal;
    DWORD dwReserved;
} MAROVENT_WER_EXCEPTION_INFORMATION;
