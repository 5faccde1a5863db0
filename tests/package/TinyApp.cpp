// Installs the crash hand-off as the README shows, with a crash server named (so
// that the uploads, and the zlib they link, come from the package too; nothing
// listens there), then crashes.
#include <MaroventCrashHandoff.h>

#include <cstdio>

int main()
{
    if (!MaroventSetUploadServer(L"http://127.0.0.1:9/submit", 0) || !MaroventInstallCrashHandoff(NULL)) {
        std::puts("no crash hand-off");
        return 3;
    }
    volatile int* volatile nowhere = reinterpret_cast<int*>(0x10);
    *nowhere = 42;
    return 0;
}
