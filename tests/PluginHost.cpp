// The host of PluginDll.dll: it sets its own crash filter, loads the plug-in,
// which installs the crash hand-off and uninstalls it, unloads it, and goes on:
// threads start and end (the plug-in's thread callback must be gone with it), and
// a fault reaches the host's own filter again. With "detach" the plug-in
// uninstalls from its DllMain as FreeLibrary unloads it, which must return within
// seconds. Exit codes: 77 when the host's filter took the fault, 1 to 5 when a
// step failed.
//   PluginHost.exe WATCHER_PATH [detach]

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

typedef BOOL (*InstallFunction)(const char*);
typedef BOOL (*UninstallFunction)(void);
typedef void (*UninstallAtUnloadFunction)(void);

// How long FreeLibrary may take when the plug-in uninstalls inside it.
const DWORD LongestUnloadMs = 5000;

const UINT HostFilterExitCode = 77;

LONG WINAPI HostFilter(EXCEPTION_POINTERS*)
{
    ExitProcess(HostFilterExitCode);
}

DWORD WINAPI DoNothing(void*)
{
    return 0;
}

volatile int* volatile nowhere = reinterpret_cast<int*>(0x10);

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return 1;
    }
    SetUnhandledExceptionFilter(HostFilter);
    HMODULE plugin = LoadLibraryA("PluginDll.dll");
    InstallFunction install =
        plugin != NULL ? reinterpret_cast<InstallFunction>(reinterpret_cast<void*>(GetProcAddress(plugin, "PluginInstall")))
                       : NULL;
    UninstallFunction uninstall =
        plugin != NULL
            ? reinterpret_cast<UninstallFunction>(reinterpret_cast<void*>(GetProcAddress(plugin, "PluginUninstall")))
            : NULL;
    UninstallAtUnloadFunction uninstallAtUnload =
        plugin != NULL ? reinterpret_cast<UninstallAtUnloadFunction>(
                             reinterpret_cast<void*>(GetProcAddress(plugin, "PluginUninstallAtUnload")))
                       : NULL;
    const bool atUnload = argc > 2 && strcmp(argv[2], "detach") == 0;
    if (install == NULL || uninstall == NULL || uninstallAtUnload == NULL || !install(argv[1])) {
        fprintf(stderr, "the plug-in did not install\n");
        return 2;
    }
    if (atUnload) {
        uninstallAtUnload();
    } else if (!uninstall()) {
        fprintf(stderr, "the plug-in did not uninstall\n");
        return 3;
    }
    const DWORD unloading = GetTickCount();
    FreeLibrary(plugin);
    const DWORD unloadMs = GetTickCount() - unloading;
    fprintf(stderr, "FreeLibrary took %lu ms\n", static_cast<unsigned long>(unloadMs));
    if (unloadMs > LongestUnloadMs) {
        return 5;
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
    for (int i = 0; i < 4; ++i) {
        HANDLE thread = CreateThread(NULL, 0, DoNothing, NULL, 0, NULL);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    *nowhere = 42;
    return 0;
}
