// No C++ exception leaves an exported call or a thread's work: the application
// that calls us must never meet one, nor a terminate handler that it did not set.
#pragma once

#include <windows.h>

namespace marovent {

// Runs `call` (an exported call's body, or a thread's work) so that no C++
// exception leaves it: the standard library's bad_alloc or length_error, from a
// full address space or a forged dump's lengths, become the call's `failure`,
// with the last error ERROR_NOT_ENOUGH_MEMORY, instead of reaching the run
// time's terminate handler (ours, which would end the application as a crash).
template <typename RESULT, typename CALL>
RESULT CallWithoutExceptions(CALL call, RESULT failure)
{
    try {
        return call();
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return failure;
    }
}

}  // namespace marovent
