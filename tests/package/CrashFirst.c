/* The README's complete program (QuickStart.inc, taken from the README as it
   stands), made to crash once: started with "crash" it installs the hand-off and
   writes to address zero; started with nothing it is the README's program, which
   sends the last run's dump and exits at once. */
#include <string.h>

#define main RunQuickStart
#include "QuickStart.inc"
#undef main

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "crash") == 0) {
        MaroventInstallCrashHandoff(NULL);
        *(volatile int*)0 = 1;
    }
    return RunQuickStart();
}
