// A plug-in DLL that links the crash hand-off library: a host loads it, it
// installs, and it uninstalls either when asked or from its DllMain as the host
// unloads it; the host then goes on.

#include "../client/MaroventCrashHandoff.h"

namespace {

volatile bool uninstallAtUnload = false;

}  // namespace

extern "C" __declspec(dllexport) BOOL PluginInstall(const char* watcherPath)
{
    return MaroventInstallCrashHandoffA(watcherPath) && MaroventCrashHandoffReady(30000);
}

// Installs and returns at once, before the library's thread has made the watcher
// (or even begun): a host may unload the plug-in right away. Retention is off, so
// that no prune keeps the plug-in loaded meanwhile.
extern "C" __declspec(dllexport) BOOL PluginInstallAtOnce(const char* watcherPath)
{
    return MaroventSetDumpRetention(0, 0) && MaroventInstallCrashHandoffA(watcherPath);
}

extern "C" __declspec(dllexport) BOOL PluginWriteDump(void)
{
    return MaroventWriteDump();
}

extern "C" __declspec(dllexport) BOOL PluginUninstall(void)
{
    return MaroventUninstallCrashHandoff();
}

extern "C" __declspec(dllexport) BOOL PluginSetLogger(MAROVENT_LOG_CALLBACK logger)
{
    return MaroventSetLogger(logger, NULL);
}

// From now on the plug-in uninstalls in DLL_PROCESS_DETACH, under the loader lock.
extern "C" __declspec(dllexport) void PluginUninstallAtUnload(void)
{
    uninstallAtUnload = true;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    // Only when unloaded by FreeLibrary (reserved NULL): at the process's exit
    // there is nothing left to give back.
    if (reason == DLL_PROCESS_DETACH && reserved == NULL && uninstallAtUnload) {
        MaroventUninstallCrashHandoff();
    }
    return TRUE;
}
