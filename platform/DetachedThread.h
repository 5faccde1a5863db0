// Work on a thread of its own that nothing waits for.
#pragma once

#include <windows.h>

namespace marovent {

// Runs `work(context)` on a thread of its own that nothing waits for, which keeps
// this module loaded until it is done: a plug-in unloaded meanwhile stays mapped
// until the thread has left its code, and is unloaded then. Such work may need
// the loader lock (a DLL loaded on demand), so uninstall, which may run under
// that lock, must not wait for it. No C++ exception leaves `work`. False when no
// thread could be made (and `work` never runs).
bool RunDetached(void (*work)(void* context), void* context);

}  // namespace marovent
