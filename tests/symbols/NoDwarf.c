/* A DLL as a third party ships one: optimized, built without -g, so that its
 * only unwinding rules are its x64 unwind tables (.pdata, .xdata). Its frame
 * holds addresses of its own code, which a scan of the stack for return
 * addresses takes for callers: only the unwind tables find its real caller.
 *   CallThrough(callback, value)   calls callback(value) and returns after it */

#include <stdint.h>

typedef void (*NO_DWARF_CALLBACK)(int);

#ifdef _MSC_VER
#define NO_DWARF_API __declspec(dllexport) __declspec(noinline)
#else
#define NO_DWARF_API __declspec(dllexport) __attribute__((noinline))
#endif

NO_DWARF_API int Decoy(int value)
{
    return value * 3 + 1;
}

NO_DWARF_API int CallThrough(NO_DWARF_CALLBACK callback, int value)
{
    /* A table of code addresses, as a dispatcher keeps one. */
    volatile uintptr_t handlers[6];
    int i;
    for (i = 0; i < 6; ++i) {
        handlers[i] = (uintptr_t)&Decoy + 4 + (uintptr_t)i;
    }
    callback(value + (int)(handlers[value & 3] & 1));
    return value + (int)(handlers[0] & 7);
}
