// The helper that InlinedCrash.exe crashes in: always inlined into its caller, so
// that its instructions carry its own lines in the caller's code, and only the
// symbol file's inline records tell the helper's frame from the caller's.
#pragma once

#ifdef _MSC_VER
#define ALWAYS_INLINED __forceinline
#else
#define ALWAYS_INLINED inline __attribute__((always_inline))
#endif

ALWAYS_INLINED void StoreScaled(int* volatile* where, int value)
{
    **where = value * 5;  // inline 0
}
