// The hold on the run time's exit. The run time ends the process after it has run
// the atexit entries and the destructors of every object of static storage, in
// the reverse order of their registration. A crash claimed in one of them (the
// classic crash at shutdown: a global's destructor wakes a worker that touches
// what is already destroyed), a crash claimed on another thread meanwhile, and a
// dump on request being written all need the process alive a while longer. So the
// hold is the destructor of an object constructed before every other one of this
// program: it runs last, after every other destructor and atexit entry.
//
// In a file of its own: with MSVC, init_seg places every object of the file.

#include "CrashPath.h"

#include <windows.h>

#ifdef _MSC_VER
// "initializers put in library initialization area": what is asked for.
#pragma warning(disable : 4073)
#pragma init_seg(lib)
#endif


namespace marovent {
namespace {

volatile LONG exitHoldArmed = 0;

struct ExitHold {
    ~ExitHold()
    {
        if (exitHoldArmed != 0) {
            HoldExitForHandoff();
        }
    }
};

// GCC: 101 is the first priority open to programs (0 to 100 are the
// implementation's), so only the run time's own objects come before it.
#ifdef _MSC_VER
ExitHold exitHold;
#else
ExitHold exitHold __attribute__((init_priority(101)));
#endif

}  // namespace

void ArmExitHold()
{
    InterlockedExchange(&exitHoldArmed, 1);
}

void DisarmExitHold()
{
    InterlockedExchange(&exitHoldArmed, 0);
}

}  // namespace marovent
