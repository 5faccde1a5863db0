// Install: the hand-off section, the watchers, the handlers, and the stack room
// that a crash on an exhausted stack needs, on every thread.

#include "MaroventCrashHandoff.h"

#include "CrashPath.h"
#include "HandoffInternal.h"
#include "Annotations.h"
#include "Logger.h"
#include "../handoff/AnnotationBlock.h"
#include "../reader/AppIdentity.h"
#include "../reader/UserRecords.h"
#include "../calls/DumpFolderCalls.h"
#include "../platform/DetachedThread.h"
#include "../platform/NoExceptions.h"
#include "../upload/UploadSwitch.h"
#include "../platform/Ownership.h"
#include "../platform/SystemFunction.h"

#include <cstring>
#include <string>

namespace marovent {

CRASH_HANDOFF_RECORD* handoffView = NULL;

namespace {

HANDLE handoffMapping = NULL;

// One after the other: a dump that the prune deletes is not sent.
void TidyOwnDumps(void*)
{
    if (IsPruningOn()) {
        PruneOwnDumps();
    }
    void (*upload)() = uploadAtInstall;
    if (upload != NULL) {
        upload();
    }
}

// Each start of the application trims its own dumps to its retention, in the
// background, and then sends those its crash server has not yet taken. Whether
// pruning is on is asked again when the prune decides: turned off right after
// install, it deletes nothing.
void TidyOwnDumpsInBackground()
{
    NoteUploadsStarting();
    if (IsPruningOn() || uploadAtInstall != NULL) {
        RunDetached(TidyOwnDumps, NULL);
    }
}

// Enough room for the crash handler when the stack itself has overflowed. x64's
// frames, and the system's dispatch of the exception to us, take more than twice
// x86's.
#ifdef _WIN64
const ULONG CrashStackGuaranteeBytes = 64 * 1024;
#else
const ULONG CrashStackGuaranteeBytes = 16 * 1024;
#endif

typedef BOOL(WINAPI* SetThreadStackGuaranteeFunction)(PULONG);
// Vista and later (and 64-bit XP) only: looked up, so that 32-bit XP still loads us.
// Set once install has succeeded; read by every thread that starts after it.
SetThreadStackGuaranteeFunction volatile setStackGuarantee = NULL;

void GuaranteeCrashStack()
{
    SetThreadStackGuaranteeFunction guarantee = setStackGuarantee;
    if (guarantee != NULL) {
        ULONG bytes = CrashStackGuaranteeBytes;
        guarantee(&bytes);
    }
}

// A stack overflow can happen on any thread, and the guarantee is a thread's own.
// A TLS callback runs on every thread that starts after install, before its own
// code, which reaches threads the application makes in any way (CreateThread,
// _beginthreadex, std::thread, thread pools). It runs under the loader lock, so it
// does nothing but that one call, whose function was looked up at install.
void NTAPI OnThreadEvent(PVOID, DWORD reason, PVOID)
{
    if (reason == DLL_THREAD_ATTACH) {
        GuaranteeCrashStack();
#ifdef _MSC_VER
        if (handoffView != NULL) {
            TakeThreadCrashHooks();
        }
#endif
    }
}

HANDLE handoffLock = NULL;
DWORD handoffLockWaitMs = HandoffLockTimeoutMs;

void ReleaseHandoffSection()
{
    if (handoffView != NULL) {
        UnmapViewOfFile(handoffView);
    }
    handoffView = NULL;
    CloseIfOpen(&handoffMapping);
    CloseHandoffLock();
}

// The section in which the crash is published, one per Windows session, made by
// the first instance of the application there and opened by every other one: each
// keeps its own handle, so it lives as long as any of them. One that another
// account made in this session is refused: whoever wrote into it could hand our
// watcher a record that names another process of ours, whose memory would then
// land in the folder that every local user reads.
bool MakeHandoffSection()
{
    // The token's default access list: the watcher runs under the same account and
    // may map it.
    OWNED_SECURITY security;
    handoffMapping = MakeSharedObjectSecurity(&security)
                         ? CreateFileMappingA(INVALID_HANDLE_VALUE, &security.Attributes, PAGE_READWRITE, 0,
                                              static_cast<DWORD>(MaroventHandoffViewSize),
                                              MAROVENT_HANDOFF_MAPPING_NAME)
                         : NULL;
    const bool opened = handoffMapping != NULL && GetLastError() == ERROR_ALREADY_EXISTS;
    // The view of the whole size is the size check for a section that was there:
    // one made smaller does not map.
    if (handoffMapping != NULL && (!opened || IsSharedWithThisToken(handoffMapping))) {
        handoffView = static_cast<CRASH_HANDOFF_RECORD*>(
            MapViewOfFile(handoffMapping, FILE_MAP_WRITE, 0, 0, MaroventHandoffViewSize));
    }
    if (handoffView == NULL || !OpenHandoffLock()) {
        ReleaseHandoffSection();
        return false;
    }
    return true;
}

// The product and version every dump names where the application set none: its
// version resource's ProductName and ProductVersion, as the annotations that
// Breakpad's servers read (and vouched, as every annotation is, in the dump).
void AnnotateProductAndVersion()
{
    const APP_IDENTITY own = GetOwnIdentity();
    if (!own.Product.empty()) {
        SetLibraryAnnotation(ProductAnnotationKey, ToUtf8(own.Product).c_str());
    }
    if (!own.Version.empty()) {
        SetLibraryAnnotation(VersionAnnotationKey, ToUtf8(own.Version).c_str());
    }
}

bool Install(LPCWSTR watcherPath)
{
    // Where the watcher cannot be started at all, no watcher can at the crash, and
    // install says so. Creating the ready watcher takes as long as starting a
    // program, which the application should not wait for: the start thread makes
    // it in the background.
    if (!SetWatcherPath(watcherPath) || !IsWatcherAProgram() || !MakeHandoffSection()) {
        return false;
    }
    if (!MakeRequestGate() || !MakeStartThread()) {
        ReleaseHandoffSection();
        return false;
    }

    setStackGuarantee =
        FindSystemFunction<SetThreadStackGuaranteeFunction>("kernel32.dll", "SetThreadStackGuarantee");
    GuaranteeCrashStack();
    InstallCrashHandlers();
    ReachHiddenCrashes();
    AnnotateProductAndVersion();
    // Everything a crash needs is there: from now on the hand-off may be taken.
    TurnHandoffOn();
    // A crash loop must not fill the disk: each start of the application trims
    // its own dumps to its retention, in the background, and then sends those its
    // crash server has not yet taken.
    TidyOwnDumpsInBackground();
    return true;
}

}  // namespace

void (*volatile stopWindowWatches)() = NULL;

bool OpenHandoffLock()
{
    OWNED_SECURITY security;
    handoffLock = MakeSharedObjectSecurity(&security) ? CreateMutexA(&security.Attributes, FALSE, MAROVENT_HANDOFF_LOCK_NAME)
                                               : NULL;
    if (handoffLock != NULL && GetLastError() == ERROR_ALREADY_EXISTS &&
        !IsSharedWithThisToken(handoffLock)) {
        CloseIfOpen(&handoffLock);  // another account's: it could hold us off for good
    }
    return handoffLock != NULL;
}

void CloseHandoffLock()
{
    CloseIfOpen(&handoffLock);
}

bool TakeHandoffLock()
{
    // Abandoned: an instance died holding it; its record is simply overwritten.
    const DWORD taken = WaitForHandoffTurn(handoffLock, handoffView, handoffLockWaitMs);
    return taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED;
}

void GiveHandoffLockBack()
{
    ReleaseMutex(handoffLock);
}

void SetHandoffLockWait(DWORD waitMs)
{
    handoffLockWaitMs = waitMs;
}

namespace {

// Install, uninstall and a watch's start one at a time: a spin on one value,
// since nothing may be made before the first install (and a lock made then would
// itself need guarding).
volatile LONG installGate = 0;

}  // namespace

void EnterInstallGate()
{
    while (InterlockedCompareExchange(&installGate, 1, 0) != 0) {
        Sleep(1);
    }
}

void LeaveInstallGate()
{
    InterlockedExchange(&installGate, 0);
}

// The loader calls every pointer in the image's .CRT$XL* sections on thread start
// and end; the compilers differ only in how a variable is put there and kept.
#ifdef _MSC_VER
#pragma comment(linker, "/INCLUDE:__tls_used")
#pragma comment(linker, "/INCLUDE:_maroventThreadCallback")
#pragma section(".CRT$XLM", read)
extern "C" __declspec(allocate(".CRT$XLM")) const PIMAGE_TLS_CALLBACK maroventThreadCallback = OnThreadEvent;
#else
extern "C" __attribute__((section(".CRT$XLM"), used)) const PIMAGE_TLS_CALLBACK maroventThreadCallback =
    OnThreadEvent;
#endif

}  // namespace marovent

using namespace marovent;

BOOL WINAPI MaroventInstallCrashHandoffW(LPCWSTR watcherPath)
{
    EnterInstallGate();
    bool installed = handoffView != NULL;
    if (installed) {
        // Again: takes back the filter and the hooks that another component
        // replaced since (a UI toolkit, a run time, a third-party DLL).
        InstallCrashHandlers();
    } else {
        installed = CallWithoutExceptions([watcherPath]() { return Install(watcherPath); }, false);
    }
    LeaveInstallGate();
    if (!installed) {
        // The watcher it looked for, where it got as far as naming one.
        LogCallFailure("MaroventInstallCrashHandoff", GetWatcherPath());
    }
    return installed ? TRUE : FALSE;
}

BOOL WINAPI MaroventInstallCrashHandoffA(LPCSTR watcherPath)
{
    return CallWithoutExceptions([watcherPath]() -> BOOL {
        if (watcherPath == NULL) {
            return MaroventInstallCrashHandoffW(NULL);
        }
        // The ANSI path as the system's ANSI calls would read it.
        const int length = MultiByteToWideChar(CP_ACP, 0, watcherPath, -1, NULL, 0);
        std::wstring widePath(static_cast<size_t>(length > 0 ? length : 1), L'\0');
        if (length <= 0 || MultiByteToWideChar(CP_ACP, 0, watcherPath, -1, &widePath[0], length) != length) {
            LogCallFailure("MaroventInstallCrashHandoff");
            return FALSE;
        }
        return MaroventInstallCrashHandoffW(widePath.c_str());
    }, FALSE);
}

BOOL WINAPI MaroventUninstallCrashHandoff(void)
{
    EnterInstallGate();
    // The hand-off is taken first, waiting for a dump on request being written:
    // from then on a crash goes where it would have gone without us and a request
    // is refused, so nothing torn down below is still in use. A claimed crash
    // keeps it, and with it everything.
    const bool installed = handoffView != NULL;
    const bool uninstalled = installed && TurnHandoffOff();
    if (uninstalled) {
        if (stopWindowWatches != NULL) {
            stopWindowWatches();
        }
        UninstallCrashHandlers();
        ForgetHiddenCrashes();
        StopWatchers();
        StopUploads();
        setStackGuarantee = NULL;
        ReleaseHandoffSection();
    }
    LeaveInstallGate();
    if (!uninstalled) {
        // Never installed; or a crash holds the hand-off, and with it everything.
        SetLastError(installed ? ERROR_BUSY : ERROR_NOT_READY);
        LogCallFailure("MaroventUninstallCrashHandoff");
    }
    return uninstalled ? TRUE : FALSE;
}

BOOL WINAPI MaroventCrashHandoffReady(DWORD waitMs)
{
    if (handoffView == NULL) {
        SetLastError(ERROR_NOT_READY);
        return FALSE;
    }
    if (!WaitForReadyWatcher(waitMs)) {
        SetLastError(WAIT_TIMEOUT);
        return FALSE;
    }
    return TRUE;
}
