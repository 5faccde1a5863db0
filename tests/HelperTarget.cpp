// An application for the error-reporting helper's tests: it installs the crash
// hand-off with the watcher next to it, writes where its registration lies, where
// its crash claim lies and its main thread's id to the file named by its
// argument, and waits to be looked at, as a frozen crashed process would.

#include "../client/HandoffInternal.h"
#include "../client/MaroventCrashHandoff.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2 || !MaroventInstallCrashHandoff(NULL)) {
        return 1;
    }
    const MAROVENT_WER_REGISTRATION* registration = marovent::GetErrorReportingRegistration();
    // Written under another name and renamed, so that a reader never sees half.
    const std::string path = argv[1];
    const std::string partial = path + ".partial";
    FILE* file = fopen(partial.c_str(), "w");
    if (file == NULL) {
        return 2;
    }
    // Addresses in full: a 64-bit process's lie above 4 GiB.
    fprintf(file, "%llu %llu %lu\n", static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(registration)),
            static_cast<unsigned long long>(registration->CrashClaimed), GetCurrentThreadId());
    fclose(file);
    if (!MoveFileA(partial.c_str(), path.c_str())) {
        return 3;
    }
    Sleep(INFINITE);
    return 0;
}
