// Work on a thread of its own that nothing waits for.

#include "DetachedThread.h"

#include "NoExceptions.h"

namespace marovent {

namespace {

// The thread's stack: enough for the library's own work (an upload pass, its
// request through WinHTTP), and no more of the address space of an application
// that may be short of it.
const SIZE_T DetachedStackBytes = 64 * 1024;

struct DETACHED_WORK {
    void (*Work)(void* context);
    void* Context;
};

DWORD WINAPI RunDetachedWork(void* parameter)
{
    const DETACHED_WORK work = *static_cast<const DETACHED_WORK*>(parameter);
    HeapFree(GetProcessHeap(), 0, parameter);
    CallWithoutExceptions([&work]() { work.Work(work.Context); return true; }, false);
    // The reference its maker took for it; given back as the thread leaves.
    HMODULE self = NULL;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&RunDetachedWork), &self);
    FreeLibraryAndExitThread(self, 0);
}

}  // namespace

bool RunDetached(void (*work)(void* context), void* context)
{
    HMODULE self = NULL;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&RunDetachedWork),
                            &self)) {
        return false;
    }
    // From the process heap, which never throws: the thread frees it.
    DETACHED_WORK* record = static_cast<DETACHED_WORK*>(HeapAlloc(GetProcessHeap(), 0, sizeof(DETACHED_WORK)));
    HANDLE thread = NULL;
    if (record != NULL) {
        record->Work = work;
        record->Context = context;
        thread = CreateThread(NULL, DetachedStackBytes, RunDetachedWork, record, 0, NULL);
    }
    if (thread == NULL) {
        if (record != NULL) {
            HeapFree(GetProcessHeap(), 0, record);
        }
        FreeLibrary(self);
        return false;
    }
    CloseHandle(thread);
    return true;
}

}  // namespace marovent
