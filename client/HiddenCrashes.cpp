// Crashes that the system keeps from the process's own handlers unless it is told
// otherwise: a fault in a timer callback or in a window procedure called back from
// the kernel is swallowed and the application goes on, corrupted; a fast fail
// reaches only the system's error reporting, through the helper module registered
// here. Every call is looked up at run time: they came with Windows 7 and later,
// and the library must still load on XP.

#include "HandoffInternal.h"
#include "../platform/DetachedThread.h"
#include "../platform/SystemFunction.h"

#include <cstring>
#include <cwchar>

namespace marovent {

namespace {

// SetUserObjectInformationW's index for the process's timer-callback exception
// suppression (Windows 7 and later); named here since older headers lack it.
const int TimerCallbackSuppressionIndex = 7;
// SetProcessUserModeExceptionPolicy's flag that lets the system swallow faults in
// callbacks from the kernel (window procedures of a 32-bit process on 64-bit
// Windows); Windows 7 SP1 and later.
const DWORD CallbackFilterEnabled = 0x1;

// Where the system's error reporting looks for helper modules that a process may
// register: a value named by the module's full path.
const wchar_t HelperModulesKey[] = L"Software\\Microsoft\\Windows\\Windows Error Reporting\\RuntimeExceptionHelperModules";

// The loader's notice of a DLL loaded (Vista and later), for user32 loaded after install.
const ULONG DllLoadedReason = 1;
struct LOADER_STRING {
    USHORT Length;  // bytes, without a terminator
    USHORT MaximumLength;
    PWSTR Buffer;
};
struct DLL_LOADED_NOTICE {
    ULONG Flags;
    const LOADER_STRING* FullDllName;
    const LOADER_STRING* BaseDllName;
    PVOID DllBase;
    ULONG SizeOfImage;
};

typedef BOOL(WINAPI* SetUserObjectInformationFunction)(HANDLE, int, PVOID, DWORD);
typedef BOOL(WINAPI* GetExceptionPolicyFunction)(LPDWORD);
typedef BOOL(WINAPI* SetExceptionPolicyFunction)(DWORD);
typedef HRESULT(WINAPI* RegisterHelperFunction)(PCWSTR, PVOID);
typedef VOID(CALLBACK* DllNoticeFunction)(ULONG, const DLL_LOADED_NOTICE*, PVOID);
typedef LONG(NTAPI* RegisterDllNoticeFunction)(ULONG, DllNoticeFunction, PVOID, PVOID*);
typedef LONG(NTAPI* UnregisterDllNoticeFunction)(PVOID);

// What the helper reads back from this process; registered by its address.
MAROVENT_WER_REGISTRATION werRegistration;
// The helper's full path, kept: the system is handed it by pointer.
wchar_t helperPath[32768];
PVOID dllNoticeCookie = NULL;
bool helperRegistered = false;

// Faults in timer callbacks reach our handlers. Needs user32 loaded.
void StopTimerCallbackSuppression()
{
    SetUserObjectInformationFunction setInformation =
        FindSystemFunction<SetUserObjectInformationFunction>("user32.dll", "SetUserObjectInformationW");
    BOOL suppress = FALSE;
    if (setInformation != NULL) {
        setInformation(GetCurrentProcess(), TimerCallbackSuppressionIndex, &suppress, sizeof(suppress));
    }
}

void StopTimerCallbackSuppressionDetached(void*)
{
    StopTimerCallbackSuppression();
}


// The loader calls this under its lock, before user32 has run its own start-up:
// user32 is called from a thread of its own, which starts once the load is done.
VOID CALLBACK OnDllLoaded(ULONG reason, const DLL_LOADED_NOTICE* notice, PVOID)
{
    const wchar_t user32[] = L"user32.dll";
    const size_t length = sizeof(user32) / sizeof(user32[0]) - 1;
    if (reason == DllLoadedReason && notice != NULL && notice->BaseDllName != NULL &&
        notice->BaseDllName->Length == length * sizeof(wchar_t) &&
        _wcsnicmp(notice->BaseDllName->Buffer, user32, length) == 0) {
        RunDetached(StopTimerCallbackSuppressionDetached, NULL);
    }
}

void StopCallbackFaultSwallowing()
{
    GetExceptionPolicyFunction getPolicy =
        FindSystemFunction<GetExceptionPolicyFunction>("kernel32.dll", "GetProcessUserModeExceptionPolicy");
    SetExceptionPolicyFunction setPolicy =
        FindSystemFunction<SetExceptionPolicyFunction>("kernel32.dll", "SetProcessUserModeExceptionPolicy");
    DWORD flags = 0;
    if (getPolicy != NULL && setPolicy != NULL && getPolicy(&flags)) {
        setPolicy(flags & ~CallbackFilterEnabled);
    }
}

// Lists the helper next to the watcher with the system's error reporting, for
// this user (the allow-list of helper modules) and for this process (with the
// address of what it reads back). Nothing where the helper is missing.
void RegisterErrorReportingHelper()
{
    const wchar_t* watcher = GetWatcherPath();
    const wchar_t* slash = wcsrchr(watcher, L'\\');
    const size_t folderLength = slash != NULL ? static_cast<size_t>(slash - watcher) + 1 : 0;
    const size_t nameLength = wcslen(MAROVENT_WER_HELPER_NAME);
    if (folderLength == 0 || folderLength + nameLength >= sizeof(helperPath) / sizeof(helperPath[0])) {
        return;
    }
    memcpy(helperPath, watcher, folderLength * sizeof(wchar_t));
    memcpy(helperPath + folderLength, MAROVENT_WER_HELPER_NAME, (nameLength + 1) * sizeof(wchar_t));
    const DWORD attributes = GetFileAttributesW(helperPath);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return;
    }

    werRegistration.Size = sizeof(werRegistration);
    werRegistration.Version = MAROVENT_WER_REGISTRATION_VERSION;
    werRegistration.HandoffView = static_cast<MAROVENT_WER_ADDRESS>(reinterpret_cast<ULONG_PTR>(handoffView));
    werRegistration.CrashClaimed = static_cast<MAROVENT_WER_ADDRESS>(reinterpret_cast<ULONG_PTR>(GetCrashClaim()));

    HKEY key = NULL;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, HelperModulesKey, 0, NULL, 0, KEY_SET_VALUE, NULL, &key, NULL) ==
        ERROR_SUCCESS) {
        const DWORD enabled = 0;  // the value's data: 0 is the only documented one
        RegSetValueExW(key, helperPath, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enabled), sizeof(enabled));
        RegCloseKey(key);
    }
    RegisterHelperFunction registerHelper =
        FindSystemFunction<RegisterHelperFunction>("kernel32.dll", "WerRegisterRuntimeExceptionModule");
    helperRegistered = registerHelper != NULL && SUCCEEDED(registerHelper(helperPath, &werRegistration));
}

}  // namespace

const MAROVENT_WER_REGISTRATION* GetErrorReportingRegistration()
{
    return &werRegistration;
}

void ReachHiddenCrashes()
{
    StopCallbackFaultSwallowing();
    if (GetModuleHandleA("user32.dll") != NULL) {
        StopTimerCallbackSuppression();
    } else if (dllNoticeCookie == NULL) {
        // user32 is not loaded yet: when it is, the suppression is turned off then.
        RegisterDllNoticeFunction registerNotice =
            FindSystemFunction<RegisterDllNoticeFunction>("ntdll.dll", "LdrRegisterDllNotification");
        if (registerNotice != NULL) {
            registerNotice(0, OnDllLoaded, NULL, &dllNoticeCookie);
        }
    }
    RegisterErrorReportingHelper();
}

void ForgetHiddenCrashes()
{
    if (helperRegistered) {
        RegisterHelperFunction unregisterHelper =
            FindSystemFunction<RegisterHelperFunction>("kernel32.dll", "WerUnregisterRuntimeExceptionModule");
        if (unregisterHelper != NULL) {
            unregisterHelper(helperPath, &werRegistration);
        }
        helperRegistered = false;
    }
    if (dllNoticeCookie != NULL) {
        UnregisterDllNoticeFunction unregisterNotice =
            FindSystemFunction<UnregisterDllNoticeFunction>("ntdll.dll", "LdrUnregisterDllNotification");
        if (unregisterNotice != NULL) {
            unregisterNotice(dllNoticeCookie);
        }
        dllNoticeCookie = NULL;
    }
    // The registration is nobody's now: a helper that still finds its address
    // reads no valid record there.
    memset(&werRegistration, 0, sizeof(werRegistration));
}

}  // namespace marovent
