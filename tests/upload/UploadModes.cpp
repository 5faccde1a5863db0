// The driver's kinds that upload, vouch for and reduce dumps, and those that meet
// the upload that install starts.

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

// Takes each dump that the find call reports to `Destination` (its number after
// it), as an application's start does.
struct TAKE_ALL {
    std::string Destination;
    DWORD Found;
    DWORD Taken;
};

BOOL CALLBACK TakeEachDump(const MAROVENT_CRASH_DUMP* dump, PVOID context)
{
    TAKE_ALL* take = static_cast<TAKE_ALL*>(context);
    const std::string to = take->Destination + std::to_string(dump->Number);
    const BOOL taken = MaroventTakeCrashDump(dump->Number, std::wstring(to.begin(), to.end()).c_str());
    fprintf(stderr, "take %lu from the callback: %d (error %lu)\n", static_cast<unsigned long>(dump->Number), taken,
            GetLastError());
    ++take->Found;
    take->Taken += taken ? 1 : 0;
    return TRUE;
}

// A filter that decides by the dump's number: the newest of three (3) dropped,
// the next (2) sent with the annotation "note" removed and a field added, the
// oldest (1) asked for later; with each answer, what an upload and a find call
// made from inside it said, on standard output ("filter N: upload A E find F").
BOOL CALLBACK CountDump(const MAROVENT_CRASH_DUMP*, PVOID context)
{
    ++*static_cast<DWORD*>(context);
    return TRUE;
}

DWORD CALLBACK FilterByNumber(const MAROVENT_CRASH_DUMP* dump, MAROVENT_UPLOAD_FIELDS* fields, PVOID)
{
    const DWORD accepted = MaroventUploadCrashDumps();
    const DWORD error = GetLastError();
    DWORD found = 0;
    MaroventFindCrashDumps(CountDump, &found);
    printf("filter %lu: upload %lu %lu find %lu\n", static_cast<unsigned long>(dump->Number),
           static_cast<unsigned long>(accepted), static_cast<unsigned long>(error), static_cast<unsigned long>(found));
    fflush(stdout);
    if (dump->Number == 3) {
        return MAROVENT_UPLOAD_DROP;
    }
    if (dump->Number == 2) {
        const bool edited = MaroventSetUploadField(fields, "note", NULL) &&
                            MaroventSetUploadField(fields, "scrubbed", "yes") &&
                            !MaroventSetUploadField(fields, "upload_file_minidump", "forged");
        return edited ? MAROVENT_UPLOAD_SEND : MAROVENT_UPLOAD_LATER;
    }
    return MAROVENT_UPLOAD_LATER;
}

// Uploading needs no install either: the count the server accepted and the
// call's last error, on standard output; exits 1 only when the call could not
// pass over the dumps at all (no server, busy, out of memory).
int UploadNow(const DRIVER_RUN&)
{
    const DWORD accepted = MaroventUploadCrashDumps();
    const DWORD error = GetLastError();
    printf("%lu %lu\n", static_cast<unsigned long>(accepted), static_cast<unsigned long>(error));
    return error == ERROR_NOT_READY || error == ERROR_BUSY || error == ERROR_NOT_ENOUGH_MEMORY ? 1 : 0;
}

int FilterAndUpload(const DRIVER_RUN& run)
{
    if (!MaroventSetUploadFilter(FilterByNumber, NULL)) {
        return 1;
    }
    return UploadNow(run);
}

// Dumps 1 to NUMBER (copies of one real dump) vouched for as the watcher
// vouches for the dump it has just written.
int VouchDumpsIn(const DRIVER_RUN& run, marovent::REDUCED_DUMP_FORMAT format)
{
    for (DWORD number = 1; number <= run.DumpNumber; ++number) {
        if (!marovent::VouchForOwnDump(number, format)) {
            return 1;
        }
    }
    return 0;
}

// Dump --number N alone, as the watcher vouches for the dump it has just written.
int VouchOneDump(const DRIVER_RUN& run)
{
    return marovent::VouchForOwnDump(run.DumpNumber, marovent::NewestReducedDumpFormat) ? 0 : 1;
}

int VouchDumps(const DRIVER_RUN& run)
{
    return VouchDumpsIn(run, marovent::NewestReducedDumpFormat);
}

// The marks the first release's watcher wrote.
int VouchDumpsAsFirstRelease(const DRIVER_RUN& run)
{
    return VouchDumpsIn(run, marovent::ReducedDumpFirstFormat);
}

// 0 when it reduced, 1 when it said why not, 2 when it failed without a cause.
int ReduceDump(const DRIVER_RUN& run)
{
    const std::wstring to = GetDestinationW(run);
    SetLastError(ERROR_SUCCESS);
    return MaroventReduceCrashDump(run.DumpNumber, to.c_str()) ? 0 : GetLastError() != ERROR_SUCCESS ? 1 : 2;
}

int ReduceDumpAsFirstRelease(const DRIVER_RUN& run)
{
    const std::wstring to = GetDestinationW(run);
    return marovent::ReduceOwnDump(run.DumpNumber, marovent::ReducedDumpFirstFormat, to.c_str()) ? 0 : 1;
}

// The upload that install starts in the background, waited for.
int UploadAtInstall(const DRIVER_RUN& run)
{
    for (int wait = 0; wait < 3000 && marovent::GetUploadPassesDone() == 0; ++wait) {
        Sleep(100);
    }
    return run.Installed && marovent::GetUploadPassesDone() != 0 ? 0 : 1;
}

// The upload call a second after install, while install's upload waits for a
// slow server, as an application that exits at once makes it: what it accepted
// and the last error, on standard output.
int UploadDuringInstallPass(const DRIVER_RUN&)
{
    Sleep(1000);
    const DWORD accepted = MaroventUploadCrashDumps();
    const DWORD error = GetLastError();
    printf("%lu %lu\n", static_cast<unsigned long>(accepted), static_cast<unsigned long>(error));
    return 0;
}

// A revoke from another thread a second after install, while install's upload
// waits for a slow server on its first dump: 0 once that upload has ended.
DWORD WINAPI RevokeAfterASecond(void*)
{
    Sleep(1000);
    return MaroventSetUploadConsent(MAROVENT_CONSENT_REVOKED) ? 0 : 1;
}

int RevokeDuringPass(const DRIVER_RUN& run)
{
    HANDLE revoker = CreateThread(NULL, 0, RevokeAfterASecond, NULL, 0, NULL);
    for (int wait = 0; wait < 3000 && marovent::GetUploadPassesDone() == 0; ++wait) {
        Sleep(100);
    }
    DWORD revoked = 1;
    if (revoker != NULL) {
        WaitForSingleObject(revoker, INFINITE);
        GetExitCodeThread(revoker, &revoked);
        CloseHandle(revoker);
    }
    return run.Installed && marovent::GetUploadPassesDone() != 0 && revoked == 0 ? 0 : 1;
}

// Waits for install's upload and the one its logger makes from inside
// (--log-uploading): 0 once both have ended.
int UploadFromLogger(const DRIVER_RUN& run)
{
    for (int wait = 0; wait < 3000 && marovent::GetUploadPassesDone() < 2; ++wait) {
        Sleep(100);
    }
    return run.Installed && marovent::GetUploadPassesDone() >= 2 ? 0 : 1;
}

// Uninstall and exit while install's upload waits on a server that never
// answers: neither waits for it (exit code 5 when uninstall took a second).
int UninstallDuringUpload(const DRIVER_RUN&)
{
    Sleep(3000);
    const DWORD started = GetTickCount();
    const BOOL uninstalled = MaroventUninstallCrashHandoff();
    const DWORD took = GetTickCount() - started;
    fprintf(stderr, "uninstall took %lu ms\n", took);
    const int result = !uninstalled ? 1 : took > 1000 ? 5 : marovent::GetUploadPassesDone() != 0 ? 6 : 0;
    // Lives on a while: a pass that uninstall did not stop would send the
    // next dump meanwhile.
    Sleep(8000);
    return result;
}

// Ends while install's upload waits for the server's answer, as a crash loop's
// application would: the try must have counted all the same.
// It waits for request --number N to reach the test's server (its state folder
// from the test's environment), at most 10 s.
int ExitDuringUpload(const DRIVER_RUN& run)
{
    const char* state = getenv("MAROVENT_TEST_UPLOAD_STATE");
    std::string request = std::string("Z:") + (state != NULL ? state : "") + "/requests/" +
                          std::to_string(run.DumpNumber) + "/request.json";
    for (int wait = 0; wait < 100 && GetFileAttributesA(request.c_str()) == INVALID_FILE_ATTRIBUTES; ++wait) {
        Sleep(100);
    }
    return 0;
}

// Takes dump --number N to --to PATH while install's upload waits on a server
// that does not answer: the pass holds no dump then (exit 0 when taken).
int TakeDuringUpload(const DRIVER_RUN& run)
{
    Sleep(3000);
    const std::wstring to = GetDestinationW(run);
    const BOOL taken = MaroventTakeCrashDump(run.DumpNumber, to.c_str());
    fprintf(stderr, "take: %d (error %lu)\n", taken, GetLastError());
    return taken ? 0 : 1;
}

// The same from inside the find call's callback, as the README's start-up
// pattern does: every dump taken to --to PATH (exit 0 when all were).
int FindAndTakeDuringUpload(const DRIVER_RUN& run)
{
    Sleep(3000);
    TAKE_ALL take = {run.Destination != NULL ? run.Destination : "", 0, 0};
    MaroventFindCrashDumps(TakeEachDump, &take);
    return take.Found != 0 && take.Taken == take.Found ? 0 : 1;
}

// A pass that runs out of memory inside its gate (every allocation past the
// server's name fails: the record folder's path does not fit) fails for want of
// it, and leaves the gate: the next pass, memory back, sends. Exit 0 when both
// hold.
int UploadWithoutMemory(const DRIVER_RUN&)
{
    largestAllocation = 64;
    const DWORD first = MaroventUploadCrashDumps();
    const DWORD error = GetLastError();
    largestAllocation = 0;
    const DWORD second = MaroventUploadCrashDumps();
    fprintf(stderr, "without memory: %lu (error %lu), then %lu\n", static_cast<unsigned long>(first),
            static_cast<unsigned long>(error), static_cast<unsigned long>(second));
    return first == 0 && error == ERROR_NOT_ENOUGH_MEMORY && second == 1 ? 0 : 1;
}

}  // namespace

const DRIVER_MODE UploadModesBeforeInstall[] = {
    {"upload-without-memory", UploadWithoutMemory},
    {"upload-now", UploadNow},
    {"filter-and-upload", FilterAndUpload},
    {"vouch-dumps", VouchDumps},
    {"vouch-dump", VouchOneDump},
    {"vouch-dumps-as-first-release", VouchDumpsAsFirstRelease},
    {"reduce-dump", ReduceDump},
    {"reduce-dump-as-first-release", ReduceDumpAsFirstRelease},
    {NULL, NULL},
};

const DRIVER_MODE UploadModesAfterInstall[] = {
    {"upload-at-install", UploadAtInstall},
    {"revoke-during-pass", RevokeDuringPass},
    {"upload-from-logger", UploadFromLogger},
    {"upload-during-install", UploadDuringInstallPass},
    {"uninstall-during-upload", UninstallDuringUpload},
    {"exit-during-upload", ExitDuringUpload},
    {"take-during-upload", TakeDuringUpload},
    {"find-and-take-during-upload", FindAndTakeDuringUpload},
    {NULL, NULL},
};
