// The driver's kinds that change retention while a prune reads the folder.

#include "../DriverModes.h"

#include <MaroventCrashHandoff.h>
#include "../../client/HandoffInternal.h"
#include "../../calls/DumpFolderCalls.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int RetentionOffAfterInstall(const DRIVER_RUN&)
{
    // Pruning turned off half a second after install, while install's own
    // prune (held up by --prune-pause) reads the folder: that prune must go
    // by it and delete nothing.
    Sleep(500);
    MaroventSetDumpRetention(0, 0);
    Sleep(5000);
    return 0;
}

}  // namespace

const DRIVER_MODE RetentionModes[] = {
    {"retention-off-after-install", RetentionOffAfterInstall},
    {NULL, NULL},
};
