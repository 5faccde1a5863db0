// A plug-in DLL that links the crash hand-off library: a host loads it, it
// installs and uninstalls, and the host unloads it and goes on.

#include "../client/MaroventCrashHandoff.h"

extern "C" __declspec(dllexport) BOOL PluginInstall(const char* watcherPath)
{
    return MaroventInstallCrashHandoffA(watcherPath) && MaroventCrashHandoffReady(30000);
}

extern "C" __declspec(dllexport) BOOL PluginUninstall(void)
{
    return MaroventUninstallCrashHandoff();
}
