// An application of the tests' own, optimized as an application team builds
// theirs: it crashes in code that the compiler inlined, which is most of an
// optimized build.
//   InlinedCrash.exe helper   crashes in an always-inlined helper (InlinedStore.h)
//   InlinedCrash.exe sort     crashes in a lambda given to std::sort
//   InlinedCrash.exe dll      crashes in a callback that a DLL without DWARF
//                             (NoDwarf.dll) calls
// The lines the checks look for are marked "inline N".

#include "InlinedStore.h"

#include <MaroventCrashHandoff.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
typedef void (*NO_DWARF_CALLBACK)(int);
__declspec(dllimport) int CallThrough(NO_DWARF_CALLBACK callback, int value);
}

#ifdef _MSC_VER
#define KEEP_APART __declspec(noinline)
#else
#define KEEP_APART __attribute__((noinline))
#endif

// Where the writes go: a page that is never mapped.
int* volatile nowhere = reinterpret_cast<int*>(0x24);
volatile int sum = 0;

KEEP_APART void InlineCaller(int value)
{
    const int before = sum;
    StoreScaled(&nowhere, value + before);  // inline 1
    sum = before + value;
}

KEEP_APART void SortAndCrash(int count)
{
    std::vector<int> values;
    for (int i = 0; i < count; ++i) {
        values.push_back((i * 7919) % count);
    }
    std::sort(values.begin(), values.end(), [](int a, int b) {  // inline 3
        if (a == 3 || b == 3) {
            *nowhere = a;  // inline 2
        }
        return a < b;
    });
    sum = values[0];
}

KEEP_APART void CrashInCallback(int value)
{
    *nowhere = value;  // inline 4
}

KEEP_APART void CallTheDll(int value)
{
    sum = CallThrough(CrashInCallback, value);  // inline 5
    sum = sum + value;
}

int main(int argc, char** argv)
{
    if (!MaroventInstallCrashHandoff(NULL)) {
        std::puts("no crash hand-off");
        return 3;
    }
    if (argc > 1 && std::strcmp(argv[1], "sort") == 0) {
        SortAndCrash(argc * 40);
    } else if (argc > 1 && std::strcmp(argv[1], "dll") == 0) {
        CallTheDll(argc);
    } else {
        InlineCaller(argc);
    }
    return 0;
}
