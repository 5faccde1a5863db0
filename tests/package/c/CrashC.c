/* An application written in C: the header is C, and the library links through
   the installed package alone. It installs the crash hand-off and crashes. */
#include <MaroventCrashHandoff.h>

#include <stdio.h>

int main(void)
{
    volatile int* volatile nowhere = (volatile int*)0x10;
    if (!MaroventInstallCrashHandoff(NULL)) {
        fprintf(stderr, "crash hand-off not installed\n");
        return 1;
    }
    *nowhere = 42;
    return 0;
}
