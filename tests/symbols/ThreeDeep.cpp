// An application of the tests' own, built as an application team builds theirs
// (optimized, with marovent_add_crash_symbols): it crashes three calls deep, in
// functions that keep no frame pointer, so that a crash server shows all three
// frames only with the symbol file's lines and call frame information.
//   ThreeDeep.exe   exits with the crash's code
// The lines the checks look for are marked "frame N".

#include <MaroventCrashHandoff.h>

#include <cstdio>
#include <cstdlib>

#ifdef _MSC_VER
#define KEEP_APART __declspec(noinline)
#define SAID_LIKELY(condition) (condition)
#else
#define KEEP_APART __attribute__((noinline))
#define SAID_LIKELY(condition) __builtin_expect((condition), 1)
#endif

// Where the write goes: a page that is never mapped.
int* volatile nowhere = reinterpret_cast<int*>(0x24);
volatile int sum = 0;

KEEP_APART void StoreReading(int value)
{
    *nowhere = value;  // frame 0
    sum = sum + value;
}

// Each caller does work after its call, so that the call is no jump in its tail,
// and keeps a value across it (a register it saves). Each returns early on a
// path never taken but said to be likely: GCC lays that return out first, and
// brackets its epilogue in the middle with DW_CFA_remember_state /
// restore_state; the calls lie after it.
KEEP_APART void ParseRecord(int field)
{
    const int before = sum;
    if (SAID_LIKELY(before == field)) {
        return;
    }
    StoreReading(field * 3);  // frame 1
    sum = before + field;
}

KEEP_APART void LoadDocument(int fields)
{
    const int before = sum;
    if (SAID_LIKELY(before == -fields)) {
        return;
    }
    for (int i = 0; i < fields; ++i) {
        ParseRecord(i + 7);  // frame 2
    }
    sum = before + fields;
}

int main(int argc, char**)
{
    if (!MaroventInstallCrashHandoff(NULL)) {
        std::puts("no crash hand-off");
        return 3;
    }
    LoadDocument(argc + 1);
    return 0;
}
