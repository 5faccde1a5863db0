// Installs the crash hand-off as the README shows, then crashes.
#include <MaroventCrashHandoff.h>

#include <cstdio>

int main()
{
    if (!MaroventInstallCrashHandoff(NULL)) {
        std::puts("no crash hand-off");
        return 3;
    }
    volatile int* volatile nowhere = reinterpret_cast<int*>(0x10);
    *nowhere = 42;
    return 0;
}
