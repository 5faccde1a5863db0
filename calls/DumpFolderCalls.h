// The library's calls on the shared dump folder (find, take, delete, retention
// and prune): they compose the folder's reader with this user's upload record,
// and stand above both.
#pragma once

#include <windows.h>

namespace marovent {

// Deletes this application's dumps that its retention does not keep
// (MaroventSetDumpRetention); how many.
DWORD PruneOwnDumps();
// Whether this process's retention deletes anything at all.
bool IsPruningOn();
// For tests that must see a retention set while a prune reads the folder: a pause
// between that read and the prune's decision.
void SetPrunePause(DWORD pauseMs);

}  // namespace marovent
