// The host of PluginDll.dll: it sets its own crash filter, loads the plug-in,
// which installs the crash hand-off and uninstalls it, unloads it, and goes on:
// threads start and end (the plug-in's thread callback must be gone with it), and
// a fault reaches the host's own filter again. With "detach" the plug-in
// uninstalls from its DllMain as FreeLibrary unloads it, which must return within
// seconds; with "at-once" it does so right after an install that did not wait for
// the watcher (the library's thread may not have begun), and with "after-request"
// right after a dump on request (the next watcher is being made): three rounds
// each (at once: the last two with the host holding the loader lock from before
// install to after the unload, so that the library's thread cannot have begun).
// With "logger-detach" the plug-in has uninstalled already and has the host's
// logger, which starts a thread and waits for it: the uninstall that fails in
// its DllMain must not call the logger there.
// Exit codes: 77 when the host's filter took the fault, 1 to 7 and 9 when a step
// failed, 8 for any other fault (a thread that ran in the unloaded plug-in).
//   PluginHost.exe WATCHER_PATH [detach|at-once|after-request|logger-detach]

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

typedef BOOL (*InstallFunction)(const char*);
typedef BOOL (*PlainFunction)(void);
typedef void (*UninstallAtUnloadFunction)(void);
typedef BOOL (*SetLoggerFunction)(void(CALLBACK*)(LPCSTR, PVOID));

// How long FreeLibrary may take when the plug-in uninstalls inside it.
const DWORD LongestUnloadMs = 5000;

const UINT HostFilterExitCode = 77;
// Any other fault: a thread ran in the unloaded plug-in, say.
const UINT UnexpectedFaultExitCode = 8;

volatile bool faultExpected = false;
// Set around FreeLibrary: the logger counts its calls meanwhile.
volatile bool unloading = false;
volatile LONG loggedWhileUnloading = 0;
const DWORD LoggerThreadWaitMs = 30000;

LONG WINAPI HostFilter(EXCEPTION_POINTERS*)
{
    ExitProcess(faultExpected ? HostFilterExitCode : UnexpectedFaultExitCode);
}

DWORD WINAPI DoNothing(void*)
{
    return 0;
}

volatile int* volatile nowhere = reinterpret_cast<int*>(0x10);

// A logger that hands its line to a thread of its own and waits for it, as a
// logger that writes through a worker does: under the loader lock that thread
// could not begin.
void CALLBACK ThreadLogger(LPCSTR, PVOID)
{
    if (unloading) {
        InterlockedIncrement(&loggedWhileUnloading);
    }
    HANDLE thread = CreateThread(NULL, 0, DoNothing, NULL, 0, NULL);
    if (thread != NULL) {
        WaitForSingleObject(thread, LoggerThreadWaitMs);
        CloseHandle(thread);
    }
}


// ntdll's own hold on the loader lock, which every thread's start needs.
typedef LONG(NTAPI* LockLoaderLockFunction)(ULONG flags, ULONG* state, ULONG_PTR* cookie);
typedef LONG(NTAPI* UnlockLoaderLockFunction)(ULONG flags, ULONG_PTR cookie);

template <typename Function>
Function Find(HMODULE plugin, const char* name)
{
    return plugin != NULL ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(plugin, name))) : NULL;
}

// One load, install, uninstall and unload of the plug-in; 0 when each step did
// what it should, else the host's exit code for the step that failed.
int RunRound(const char* watcherPath, const char* mode, bool holdLoaderLock)
{
    HMODULE plugin = LoadLibraryA("PluginDll.dll");
    // Held from before install to after the unload, the library's thread cannot
    // begin before the plug-in is gone.
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    LockLoaderLockFunction lockLoader = Find<LockLoaderLockFunction>(ntdll, "LdrLockLoaderLock");
    UnlockLoaderLockFunction unlockLoader = Find<UnlockLoaderLockFunction>(ntdll, "LdrUnlockLoaderLock");
    ULONG_PTR cookie = 0;
    if (holdLoaderLock && (lockLoader == NULL || unlockLoader == NULL || lockLoader(0, NULL, &cookie) < 0)) {
        fprintf(stderr, "the loader lock cannot be had\n");
        return 7;
    }
    const bool atOnce = strcmp(mode, "at-once") == 0;
    InstallFunction install = Find<InstallFunction>(plugin, atOnce ? "PluginInstallAtOnce" : "PluginInstall");
    PlainFunction uninstall = Find<PlainFunction>(plugin, "PluginUninstall");
    PlainFunction writeDump = Find<PlainFunction>(plugin, "PluginWriteDump");
    UninstallAtUnloadFunction uninstallAtUnload = Find<UninstallAtUnloadFunction>(plugin, "PluginUninstallAtUnload");
    SetLoggerFunction setLogger = Find<SetLoggerFunction>(plugin, "PluginSetLogger");
    if (install == NULL || uninstall == NULL || writeDump == NULL || uninstallAtUnload == NULL ||
        setLogger == NULL || !install(watcherPath)) {
        fprintf(stderr, "the plug-in did not install\n");
        return 2;
    }
    if (strcmp(mode, "after-request") == 0 && !writeDump()) {
        fprintf(stderr, "the plug-in's dump on request failed\n");
        return 6;
    }
    if (strcmp(mode, "uninstall") == 0) {
        if (!uninstall()) {
            fprintf(stderr, "the plug-in did not uninstall\n");
            return 3;
        }
    } else if (strcmp(mode, "logger-detach") == 0) {
        // Its uninstall in DllMain then fails: not installed.
        if (!uninstall() || !setLogger(ThreadLogger)) {
            fprintf(stderr, "the plug-in did not uninstall, or took no logger\n");
            return 3;
        }
        uninstallAtUnload();
    } else {
        uninstallAtUnload();
    }
    const DWORD started = GetTickCount();
    unloading = true;
    FreeLibrary(plugin);
    unloading = false;
    const DWORD unloadMs = GetTickCount() - started;
    if (holdLoaderLock) {
        unlockLoader(0, cookie);
    }
    fprintf(stderr, "FreeLibrary took %lu ms\n", static_cast<unsigned long>(unloadMs));
    if (unloadMs > LongestUnloadMs) {
        return 5;
    }
    if (loggedWhileUnloading != 0) {
        fprintf(stderr, "the logger was called inside DllMain\n");
        return 9;
    }
    // A prune of the plug-in's dumps that install started, still running, keeps
    // it loaded until it is done: moments.
    for (int i = 0; i < 50 && GetModuleHandleA("PluginDll.dll") != NULL; ++i) {
        Sleep(100);
    }
    if (GetModuleHandleA("PluginDll.dll") != NULL) {
        fprintf(stderr, "the plug-in is still loaded\n");
        return 4;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return 1;
    }
    SetUnhandledExceptionFilter(HostFilter);
    const char* mode = argc > 2 ? argv[2] : "uninstall";
    const int rounds = strcmp(mode, "at-once") == 0 || strcmp(mode, "after-request") == 0 ? 3 : 1;
    for (int round = 0; round < rounds; ++round) {
        // Once as a host does, then with the loader lock held by the host itself
        // around install and unload (as inside a DllMain of its own).
        const int failed = RunRound(argv[1], mode, strcmp(mode, "at-once") == 0 && round > 0);
        if (failed != 0) {
            return failed;
        }
    }
    // Whatever the library's threads were doing, none runs in the unloaded
    // plug-in now, and new threads no longer call into it.
    Sleep(500);
    for (int i = 0; i < 4; ++i) {
        HANDLE thread = CreateThread(NULL, 0, DoNothing, NULL, 0, NULL);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    faultExpected = true;
    *nowhere = 42;
    return 0;
}
