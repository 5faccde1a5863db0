// The driver's kinds that read the dump folder back, take, delete and prune, as
// an application's next start does: no install needed.

#include "../DriverModes.h"

#include <MaroventCrashHandoff.h>
#include "../../client/Breadcrumbs.h"
#include "../../calls/DumpFolderCalls.h"
#include "../../handoff/BreadcrumbRing.h"
#include "../../upload/UploadCalls.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// One line for each of this application's dumps, as the next start would read them.
// Its annotations follow as KEY=VALUE, each in hexadecimal, so that any bytes
// stay on the line.
void WriteHex(FILE* file, const char* text)
{
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != '\0'; ++c) {
        fprintf(file, "%02x", *c);
    }
}
BOOL CALLBACK WriteDumpLine(const MAROVENT_CRASH_DUMP* dump, PVOID context)
{
    FILE* file = static_cast<FILE*>(context);
    const wchar_t* slash = wcsrchr(dump->Module, L'\\');
    fprintf(file, "%lu %lu %08lX %lu %ls %llu %llu", static_cast<unsigned long>(dump->Number),
            static_cast<unsigned long>(dump->Kind), static_cast<unsigned long>(dump->ExceptionCode),
            static_cast<unsigned long>(dump->ThreadId), slash != NULL ? slash + 1 : L"-",
            static_cast<unsigned long long>(dump->ModuleOffset), static_cast<unsigned long long>(dump->Size));
    for (DWORD i = 0; i < dump->AnnotationCount; ++i) {
        fputc(' ', file);
        WriteHex(file, dump->Annotations[i].Key);
        fputc('=', file);
        WriteHex(file, dump->Annotations[i].Value);
    }
    // The breadcrumbs, oldest first, as CATEGORY/MESSAGE/THREAD; (hexadecimal text).
    // No '=' in it: it is no annotation.
    fputs(" crumbs:", file);
    for (DWORD i = 0; i < dump->BreadcrumbCount; ++i) {
        WriteHex(file, dump->Breadcrumbs[i].Category);
        fputc('/', file);
        WriteHex(file, dump->Breadcrumbs[i].Message);
        fprintf(file, "/%lu;", static_cast<unsigned long>(dump->Breadcrumbs[i].ThreadId));
    }
    fprintf(file, " seen:%d", dump->Seen ? 1 : 0);
    fprintf(file, " state:%lu tries:%lu cause:%lu/%lu", static_cast<unsigned long>(dump->UploadState),
            static_cast<unsigned long>(dump->UploadTries), static_cast<unsigned long>(dump->UploadStatus),
            static_cast<unsigned long>(dump->UploadError));
    fprintf(file, " upload:%s\n", dump->UploadId[0] != '\0' ? dump->UploadId : "-");
    return TRUE;
}

// Reading the dump folder back needs no install.
int FindDumps(const DRIVER_RUN& run)
{
    FILE* ids = run.IdsPath != NULL ? fopen(run.IdsPath, "w") : stdout;
    const DWORD found = ids != NULL ? MaroventFindCrashDumps(WriteDumpLine, ids) : 0;
    const DWORD error = GetLastError();
    if (ids != NULL && ids != stdout) {
        fclose(ids);
    }
    return found == 0 && error != ERROR_SUCCESS ? 1 : 0;
}

int PruneDumps(const DRIVER_RUN&)
{
    const DWORD started = GetTickCount();
    const DWORD deleted = MaroventPruneCrashDumps();
    printf("%lu\n", static_cast<unsigned long>(deleted));
    fprintf(stderr, "pruned %lu dumps in %lu ms\n", static_cast<unsigned long>(deleted), GetTickCount() - started);
    return 0;
}

// A take that runs out of memory part-way (with --no-memory-over) fails, and
// leaves nothing behind: then, memory back, the dump is deleted at once (no
// handle of the failed take holds it). Exit 0 when both hold.
int TakeWithoutMemory(const DRIVER_RUN& run)
{
    const std::wstring to = GetDestinationW(run);
    const BOOL taken = MaroventTakeCrashDump(run.DumpNumber, to.c_str());
    const DWORD error = GetLastError();
    largestAllocation = 0;
    const BOOL deleted = MaroventDeleteCrashDump(run.DumpNumber);
    fprintf(stderr, "take: %d (error %lu), then delete: %d (error %lu)\n", taken, error, deleted,
            GetLastError());
    return !taken && error == ERROR_NOT_ENOUGH_MEMORY && deleted ? 0 : 1;
}

int TakeOrDeleteDump(const DRIVER_RUN& run)
{
    const std::wstring to = GetDestinationW(run);
    const BOOL done = strcmp(run.Kind, "take-dump") == 0 ? MaroventTakeCrashDump(run.DumpNumber, to.c_str())
                                                     : MaroventDeleteCrashDump(run.DumpNumber);
    return done ? 0 : 1;
}

// What the last-run call says, on standard output: its answer, the dump's
// number and the last error.
int LastRunCrashed(const DRIVER_RUN&)
{
    DWORD number = 0;
    const BOOL crashed = MaroventDidLastRunCrash(&number);
    const DWORD error = GetLastError();
    printf("%d %lu %lu\n", crashed ? 1 : 0, static_cast<unsigned long>(number), static_cast<unsigned long>(error));
    return 0;
}

}  // namespace

const DRIVER_MODE FolderModes[] = {
    {"find-dumps", FindDumps},
    {"last-run-crashed", LastRunCrashed},
    {"prune-dumps", PruneDumps},
    {"take-without-memory", TakeWithoutMemory},
    {"take-dump", TakeOrDeleteDump},
    {"delete-dump", TakeOrDeleteDump},
    {NULL, NULL},
};
