// The driver's kinds that several instances of the application run side by side:
// the hand-off's lock and claim held, crashes and requests on a signal.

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

// Says it holds the hand-off, then returns as soon as any byte of this process's
// record is no longer the guard's.
void SayAndWatchRecord(const char* path)
{
    FILE* file = path != NULL ? fopen(path, "w") : NULL;
    if (file != NULL) {
        fprintf(file, "holding\n");
        fclose(file);
    }
    const volatile unsigned char* record = reinterpret_cast<const volatile unsigned char*>(marovent::handoffView);
    for (;;) {
        for (size_t i = 0; i < sizeof(*marovent::handoffView); ++i) {
            if (record[i] != RecordGuardByte) {
                return;
            }
        }
        Sleep(50);
    }
}

int ClaimerStopped(const DRIVER_RUN& run)
{
    // A crash claimed by a thread that stopped right after its claim, before
    // it stored its code and id: a later fault on a worker, or the exit, must
    // not end the process with 0.
    MaroventCrashHandoffReady(30000);
    InterlockedExchange(marovent::GetCrashClaim(), marovent::HandoffCrash);
    if (strcmp(run.Kind, "claimer-stopped") == 0) {
        HANDLE worker = CreateThread(NULL, 0, FaultNow, NULL, 0, NULL);
        WaitForSingleObject(worker, INFINITE);
    }
    return 0;
}

int CrashOrRequestOnEvent(const DRIVER_RUN& run)
{
    // Another instance of the application, ready, that faults (or asks for a
    // dump, and exits 0 once it is written) when the named event is set:
    // several instances at once when the test sets it once.
    HANDLE go = run.EventName != NULL ? OpenEventA(SYNCHRONIZE, FALSE, run.EventName) : NULL;
    if (go == NULL || !MaroventCrashHandoffReady(30000)) {
        return 32;
    }
    WaitForSingleObject(go, INFINITE);
    if (strcmp(run.Kind, "request-on-event") == 0) {
        return dumpOnRequest() ? 0 : 1;
    }
    writeNowhere();
    return 0;
}

int HoldHandoffLock(const DRIVER_RUN& run)
{
    // An instance hung while it holds the hand-off: it never lets go. With
    // --event, one whose hand-off lasts until that event is set: then it lets
    // go and exits 0.
    if (!marovent::TakeHandoffLock()) {
        return 33;
    }
    HANDLE release = run.EventName != NULL ? OpenEventA(SYNCHRONIZE, FALSE, run.EventName) : NULL;
    if (run.GuardRecord) {
        // Holding its hand-off, it owns the record: nobody else may write into
        // it meanwhile. A pattern over the whole record, watched: exits 7 the
        // moment another process's write shows in it.
        memset(marovent::handoffView, RecordGuardByte, sizeof(*marovent::handoffView));
        SayAndWatchRecord(run.IdsPath);
        return 7;
    }
    if (release == NULL) {
        SayAndWait(run.IdsPath, "holding");
    }
    FILE* ids = run.IdsPath != NULL ? fopen(run.IdsPath, "w") : NULL;
    if (ids != NULL) {
        fprintf(ids, "holding\n");
        fclose(ids);
    }
    WaitForSingleObject(release, INFINITE);
    marovent::GiveHandoffLockBack();
    return 0;
}

}  // namespace

const DRIVER_MODE InstanceModes[] = {
    {"claimer-stopped", ClaimerStopped},
    {"claimer-stopped-exit", ClaimerStopped},
    {"crash-on-event", CrashOrRequestOnEvent},
    {"request-on-event", CrashOrRequestOnEvent},
    {"hold-handoff-lock", HoldHandoffLock},
    {NULL, NULL},
};
