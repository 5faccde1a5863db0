// The library's passes over this application's dumps that send them to its
// server, for install's background work and for tests.
#pragma once

#include "ReducedDump.h"

#include <windows.h>

namespace marovent {

// Sends this application's dumps that its server has not yet accepted (every one
// when `onRequest`, whatever pause an earlier failure set); how many the server
// accepted.
DWORD RunUploadPass(bool onRequest);
// For tests: every network step of an upload bounded by `eachStepMs` (the whole
// request by three times that), and how many passes have ended so far.
void SetUploadTimeouts(DWORD eachStepMs);
LONG GetUploadPassesDone();
// For tests: this application's dump `number` vouched for as the watcher vouches
// for the dump it has just written (a copy of a real dump under another number),
// or as the watcher of the release that wrote `format` did; and its reduced dump
// in that format.
bool VouchForOwnDump(DWORD number, REDUCED_DUMP_FORMAT format);
bool ReduceOwnDump(DWORD number, REDUCED_DUMP_FORMAT format, const wchar_t* destination);

}  // namespace marovent
