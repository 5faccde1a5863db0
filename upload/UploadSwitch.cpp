// Whether uploads are on in this process: set by the application's server, stopped
// by uninstall. Nothing here links the uploads themselves in.

#include "UploadSwitch.h"

#include <windows.h>

namespace marovent {

void (*volatile uploadAtInstall)() = NULL;

namespace {

// Counted up by every uninstall; what it was at the last install.
volatile LONG uploadStops = 0;
volatile LONG uploadStopsAtInstall = 0;

}  // namespace

void NoteUploadsStarting()
{
    uploadStopsAtInstall = uploadStops;
}

void StopUploads()
{
    InterlockedIncrement(&uploadStops);
}

bool HaveUploadsStopped()
{
    return uploadStops != uploadStopsAtInstall;
}

}  // namespace marovent
