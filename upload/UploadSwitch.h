// Whether uploads are on in this process, apart from the uploads themselves: an
// application that never names a server links none of their code (WinHTTP's
// loading, zlib), yet install and uninstall reach them through these.
#pragma once

namespace marovent {

// The uploads' pass that install runs, once the application has named a server;
// NULL until then, so that an application that never does links none of it.
extern void (*volatile uploadAtInstall)();
// Install's side: what uninstall stops from here on.
void NoteUploadsStarting();
// Uninstall's side: a pass that install started sends no further dump.
void StopUploads();
bool HaveUploadsStopped();

}  // namespace marovent
