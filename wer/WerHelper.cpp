// MaroventWerHelper.dll: the helper module that Windows Error Reporting loads
// into its own process for a crash that the application's handlers never see.
// A fast fail (__fastfail, RaiseFailFastException: stack-cookie checks, Control
// Flow Guard, the Universal C Runtime's invalid-parameter default) ends a process
// without calling any handler in it, and a heap corruption with termination on
// corruption skips the unhandled-exception filter. The system's error reporting
// still sees them, and asks each registered helper whether it claims the crash.
//
// The application is frozen while we are asked. We claim only those fatal codes,
// only for an application whose registration reads back whole and whose
// hand-off is free (no crash or dump on request of its own under way, not being
// uninstalled); we then do what the application's own crash path does: publish
// the record in its hand-off section, run a watcher (the one next to this DLL)
// until it has ended, and only when the dump folder then holds a complete dump
// of this crash, end the application with the crash's code and claim the crash.
// The watcher tells nobody when it could not write a dump (no folder, no room):
// a claim without a dump would leave the crash with no report anywhere, since
// the system writes none of its own for a claimed crash. Anything unexpected
// claims nothing: the system goes on as if we were not there. Nothing read from
// the application is trusted unchecked, and no bad input may crash the
// error-reporting process.

#include "../client/HandoffInternal.h"
#include "../platform/Ownership.h"
#include "../platform/SystemFunction.h"
#include "../reader/DumpReader.h"
#include "WatcherRun.h"

#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The codes of crashes that only the system's error reporting sees.
const DWORD FastFailCode = 0xC0000409;        // every __fastfail; the fast-fail code is parameter 0
const DWORD FailFastCode = 0xC0000602;        // RaiseFailFastException
const DWORD HeapCorruptionCode = 0xC0000374;  // termination on heap corruption

typedef MAROVENT_WER_EXCEPTION_INFORMATION WER_EXCEPTION_INFORMATION;
// What every Windows that calls a helper hands over: the record up to the
// context. Before Windows 10 version 2004 it ends there or after the report id,
// without bIsFatal, and every crash handed to a helper is fatal.
const DWORD ShortestInformationSize = offsetof(WER_EXCEPTION_INFORMATION, pwszReportId);
const DWORD SizeWithFatalFlag = offsetof(WER_EXCEPTION_INFORMATION, bIsFatal) + sizeof(BOOL);

// Where the helper leaves a mark in the section to learn whether the
// application's registered view is a view of it.
const SIZE_T ViewMarkOffset = marovent::HandoffMarkOffset;

// A dump's header keeps whole seconds, and the watcher's clock may lag ours by a
// tick: a dump of this crash is one written at most this long before we started it.
const DWORD DumpTimeSlackSeconds = 2;
// Seconds between 1601 (FILETIME) and 1970 (a dump header's time stamp).
const ULONGLONG UnixEpochIn100ns = 11644473600ULL * 10000000ULL;

// The watcher's bounds and its refusal beside another watcher are the
// application's crash path's own.
using marovent::HandoffTimeoutMs;

// CreateProcessW's limit on a command line, terminator included.
const DWORD LongestCommandLine = 32767;

const wchar_t EventName[] = L"MaroventCrash";
const wchar_t SignatureName[] = L"ExceptionCode";

typedef DWORD(WINAPI* GetThreadIdFunction)(HANDLE);

bool IsClaimableCode(DWORD code)
{
    return code == FastFailCode || code == FailFastCode || code == HeapCorruptionCode;
}

bool IsFatal(const WER_EXCEPTION_INFORMATION* information)
{
    return information->dwSize < SizeWithFatalFlag || information->bIsFatal != FALSE;
}

DWORD GetUnixSeconds()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<DWORD>((ticks - UnixEpochIn100ns) / 10000000ULL);
}

// Exactly `size` bytes from the application, or false.
bool ReadFromApplication(HANDLE process, MAROVENT_WER_ADDRESS address, void* buffer, SIZE_T size)
{
    SIZE_T read = 0;
    return address != 0 &&
           ReadProcessMemory(process, reinterpret_cast<const void*>(static_cast<ULONG_PTR>(address)), buffer, size,
                             &read) &&
           read == size;
}

bool WriteToApplication(HANDLE process, MAROVENT_WER_ADDRESS address, const void* buffer, SIZE_T size)
{
    SIZE_T written = 0;
    return address != 0 &&
           WriteProcessMemory(process, reinterpret_cast<void*>(static_cast<ULONG_PTR>(address)), buffer, size,
                              &written) &&
           written == size;
}

bool ReadRegistration(HANDLE process, const void* address, MAROVENT_WER_REGISTRATION* registration)
{
    return ReadFromApplication(process, static_cast<MAROVENT_WER_ADDRESS>(reinterpret_cast<ULONG_PTR>(address)), registration,
                               sizeof(*registration)) &&
           registration->Size == sizeof(*registration) && registration->Version == MAROVENT_WER_REGISTRATION_VERSION;
}

// The watcher next to this DLL, quoted as its command line. Never a path read
// from the application: what runs is what was installed with this helper.
bool FindWatcher(wchar_t* path, wchar_t* commandLine)
{
    HMODULE self = NULL;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&IsClaimableCode), &self)) {
        return false;
    }
    const DWORD roomForName = 64;
    const DWORD length = GetModuleFileNameW(self, path, LongestCommandLine - roomForName);
    if (length == 0 || length >= LongestCommandLine - roomForName) {
        return false;
    }
    wchar_t* slash = wcsrchr(path, L'\\');
    if (slash == NULL) {
        return false;
    }
    wcscpy(slash + 1, MAROVENT_WATCHER_FILE_NAME);
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return false;
    }
    _snwprintf(commandLine, LongestCommandLine, L"\"%ls\"", path);
    commandLine[LongestCommandLine - 1] = L'\0';
    return true;
}


// Maps the hand-off section of this session, when the application's registered
// view (`applicationView`) is a view of that very section: a mark written
// through our view reads back through theirs. NULL otherwise (no section, or the
// registration names ordinary memory); the caller unmaps the view and closes
// `*mapping`.
CRASH_HANDOFF_RECORD* MapApplicationSection(HANDLE process, MAROVENT_WER_ADDRESS applicationView, HANDLE* mapping)
{
    *mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, MAROVENT_HANDOFF_MAPPING_NAME);
    void* view = *mapping != NULL
                     ? MapViewOfFile(*mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, MaroventHandoffViewSize)
                     : NULL;
    bool same = false;
    if (view != NULL && applicationView != 0 && applicationView <= static_cast<MAROVENT_WER_ADDRESS>(~0ULL) - ViewMarkOffset) {
        volatile ULONG32* mark = reinterpret_cast<volatile ULONG32*>(static_cast<char*>(view) + ViewMarkOffset);
        const ULONG32 was = *mark;
        ULONG32 seen = 0;
        *mark = ~was;
        same = ReadFromApplication(process, applicationView + ViewMarkOffset, &seen,
                                   sizeof(seen)) &&
               seen == static_cast<ULONG32>(~was);
        *mark = was;
    }
    if (!same && view != NULL) {
        UnmapViewOfFile(view);
        view = NULL;
    }
    return static_cast<CRASH_HANDOFF_RECORD*>(view);
}

// Whether the dump folder holds a complete dump of this crash (its process,
// thread and code) written since `since`, as the library's own reader sees it.
bool IsCrashDumped(const CRASH_HANDOFF_RECORD& record, DWORD since)
{
    std::vector<marovent::DUMP_FACTS> dumps;
    if (!marovent::ListDumps(marovent::GetDumpFolderPathW(), &dumps, NULL)) {
        return false;
    }
    for (size_t i = 0; i < dumps.size(); ++i) {
        const marovent::DUMP_FACTS& dump = dumps[i];
        if (dump.ProcessId == record.ProcessId && dump.ThreadId == record.ThreadId &&
            dump.ExceptionCode == record.ExceptionRecord.ExceptionCode &&
            dump.TimeDateStamp + DumpTimeSlackSeconds >= since) {
            return true;
        }
    }
    return false;
}

// The road of one crash that the application could not hand off itself. True when
// its dump was written and the application ended with its code.
bool HandOffForApplication(void* context, const WER_EXCEPTION_INFORMATION* information)
{
    static wchar_t watcherPath[LongestCommandLine];
    static wchar_t watcherCommandLine[LongestCommandLine];
    MAROVENT_WER_REGISTRATION registration;
    LONG holder = marovent::HandoffOff;
    if (!IsClaimableCode(information->exceptionRecord.ExceptionCode) || !IsFatal(information) ||
        !ReadRegistration(information->hProcess, context, &registration) ||
        !ReadFromApplication(information->hProcess, registration.CrashClaimed, &holder, sizeof(holder)) ||
        holder != marovent::HandoffFree || !FindWatcher(watcherPath, watcherCommandLine)) {
        return false;
    }
    GetThreadIdFunction getThreadId = FindSystemFunction<GetThreadIdFunction>("kernel32.dll", "GetThreadId");
    CRASH_HANDOFF_RECORD record;
    memset(&record, 0, sizeof(record));
    memcpy(&record.ExceptionRecord, &information->exceptionRecord, sizeof(EXCEPTION_RECORD));
    memcpy(&record.Context, &information->context, sizeof(CONTEXT));
    record.ThreadId = getThreadId != NULL ? getThreadId(information->hThread) : 0;
    record.ProcessId = GetProcessId(information->hProcess);
    if (record.ThreadId == 0 || record.ProcessId == 0) {
        return false;
    }
    HANDLE mapping = NULL;
    CRASH_HANDOFF_RECORD* view = MapApplicationSection(information->hProcess, registration.HandoffView, &mapping);
    // The instances of the application in this session take turns in the section;
    // we take ours as they do.
    HANDLE lock = view != NULL ? OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL, FALSE,
                                            MAROVENT_HANDOFF_LOCK_NAME)
                               : NULL;
    if (lock != NULL && !IsSharedWithThisToken(lock)) {
        CloseHandle(lock);
        lock = NULL;
    }
    const DWORD locked = lock != NULL ? marovent::WaitForHandoffTurn(lock, view, marovent::HandoffLockTimeoutMs)
                                      : WAIT_FAILED;

    // The application is frozen: its hand-off cannot change between our read and
    // this write. Taken, nothing in it hands this crash off again.
    const LONG taken = marovent::HandoffCrash;
    const LONG released = marovent::HandoffFree;
    bool dumped = false;
    if ((locked == WAIT_OBJECT_0 || locked == WAIT_ABANDONED) &&
        WriteToApplication(information->hProcess, registration.CrashClaimed, &taken, sizeof(taken))) {
        const DWORD since = GetUnixSeconds();
        memcpy(view, &record, sizeof(record));
        dumped = marovent::RunHelperWatcher(watcherPath, watcherCommandLine, HandoffTimeoutMs) && IsCrashDumped(record, since);
        if (!dumped) {
            // Given back, so that the system's own handling goes on as without us.
            WriteToApplication(information->hProcess, registration.CrashClaimed, &released, sizeof(released));
        }
    }
    if (locked == WAIT_OBJECT_0 || locked == WAIT_ABANDONED) {
        ReleaseMutex(lock);
    }
    if (lock != NULL) {
        CloseHandle(lock);
    }
    if (view != NULL) {
        UnmapViewOfFile(view);
    }
    if (mapping != NULL) {
        CloseHandle(mapping);
    }
    if (dumped) {
        TerminateProcess(information->hProcess, information->exceptionRecord.ExceptionCode);
    }
    return dumped;
}

// Copies `text` into a caller's buffer of `*size` characters, or says how many it needs.
HRESULT CopyOut(const wchar_t* text, PWSTR buffer, PDWORD size)
{
    const DWORD needed = static_cast<DWORD>(wcslen(text)) + 1;
    if (size == NULL) {
        return E_INVALIDARG;
    }
    if (buffer == NULL || *size < needed) {
        *size = needed;
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    }
    memcpy(buffer, text, needed * sizeof(wchar_t));
    *size = needed;
    return S_OK;
}

}  // namespace

// The system asks whether we claim the crash. S_OK in every case: a failure code
// would make the system fall back to its default handling even where another
// registered helper would claim it.
extern "C" HRESULT WINAPI OutOfProcessExceptionEventCallback(PVOID context, const void* exceptionInformation,
                                                             BOOL* ownershipClaimed, PWSTR eventName,
                                                             PDWORD eventNameSize, PDWORD signatureCount)
{
    const WER_EXCEPTION_INFORMATION* information = static_cast<const WER_EXCEPTION_INFORMATION*>(exceptionInformation);
    if (ownershipClaimed == NULL) {
        return S_OK;
    }
    *ownershipClaimed = FALSE;
    if (information == NULL || information->dwSize < ShortestInformationSize || eventNameSize == NULL ||
        signatureCount == NULL || !HandOffForApplication(context, information)) {
        return S_OK;
    }
    *ownershipClaimed = TRUE;
    CopyOut(EventName, eventName, eventNameSize);
    *signatureCount = 1;  // the report needs at least one; ours is the code
    return S_OK;
}

// The report's one signature, once we have claimed the crash: its exception code.
extern "C" HRESULT WINAPI OutOfProcessExceptionEventSignatureCallback(PVOID, const void* exceptionInformation,
                                                                      DWORD index, PWSTR name, PDWORD nameSize,
                                                                      PWSTR value, PDWORD valueSize)
{
    const WER_EXCEPTION_INFORMATION* information = static_cast<const WER_EXCEPTION_INFORMATION*>(exceptionInformation);
    if (information == NULL || index != 0) {
        return E_INVALIDARG;
    }
    wchar_t code[16];
    _snwprintf(code, sizeof(code) / sizeof(code[0]), L"0x%08lX",
               static_cast<unsigned long>(information->exceptionRecord.ExceptionCode));
    code[sizeof(code) / sizeof(code[0]) - 1] = L'\0';
    const HRESULT named = CopyOut(SignatureName, name, nameSize);
    const HRESULT valued = CopyOut(code, value, valueSize);
    return FAILED(named) ? named : valued;
}

// No debugger of our own is launched for the crash.
extern "C" HRESULT WINAPI OutOfProcessExceptionEventDebuggerLaunchCallback(PVOID, const void*, PBOOL isCustomDebugger,
                                                                           PWSTR, PDWORD, PBOOL isDebuggerAutolaunch)
{
    if (isCustomDebugger != NULL) {
        *isCustomDebugger = FALSE;
    }
    if (isDebuggerAutolaunch != NULL) {
        *isDebuggerAutolaunch = FALSE;
    }
    return S_OK;
}
