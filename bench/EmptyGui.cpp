// An empty GUI-subsystem program: the floor for the watcher's start-up cost.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    return 0;
}
