#include "CaptureSequence.h"

#include "../dump/DumpAccess.h"
#include "../dump/DumpFile.h"
#include "../dump/DumpNaming.h"
#include "../dump/DumpSpace.h"
#include "../dump/MinidumpWriter.h"
#include "../handoff/CrashHandoff.h"
#include "../reader/DumpReader.h"
#include "../upload/AttachmentCopies.h"
#include "../upload/VouchedDumps.h"

#include <shlwapi.h>

#include <string>

namespace {

// The folder inherits its parent's security. Whether creating it worked is
// decided by looking again, not by the result of the call.
bool EnsureDumpFolder(const std::string& dumpFolder)
{
    if (!PathFileExistsA(dumpFolder.c_str())) {
        CreateDirectoryA(dumpFolder.c_str(), NULL);
    }
    return PathFileExistsA(dumpFolder.c_str()) != FALSE;
}

// An x86 exception record holds at most 15 parameters, but dbghelp trusts the
// count it is given and copies that many from the record: a garbage count makes it
// read past our copy, corrupting the dump or overrunning the stack. No real crash
// produces a larger count, so a valid record still goes through unchanged.
void ClampExceptionParameters(CRASH_HANDOFF_RECORD* record)
{
    if (record->ExceptionRecord.NumberParameters > EXCEPTION_MAXIMUM_PARAMETERS) {
        record->ExceptionRecord.NumberParameters = EXCEPTION_MAXIMUM_PARAMETERS;
    }
}

// Records, in the crashed user's own folder, what this dump holds, while the file
// is still ours alone: only a dump that still holds it is ever sent to the
// application's crash server. A dump that cannot be vouched for (no room in the
// user's folder) is still a dump; it just never travels.
void VouchForWrittenDump(HANDLE dumpFile, const std::string& dumpFileName)
{
    const std::string name = dumpFileName.substr(dumpFileName.find_last_of('\\') + 1);
    try {
        marovent::VouchForDump(dumpFile, marovent::ParseDumpNumber(std::wstring(name.begin(), name.end()).c_str()));
    } catch (...) {
        // Out of memory: the dump stays, unvouched.
    }
}

// Which files the application had attached, read from the dump while it is
// still ours alone; copied once the dump is closed, so that no attachment ever
// delays or costs the dump.
void ReadWrittenDumpAttachments(HANDLE dumpFile, const std::string& dumpFileName,
                                marovent::DUMP_ATTACHMENTS* attachments)
{
    const std::string name = dumpFileName.substr(dumpFileName.find_last_of('\\') + 1);
    try {
        const DWORD number = marovent::ParseDumpNumber(std::wstring(name.begin(), name.end()).c_str());
        marovent::ReadAttachmentOrders(dumpFile, number, attachments);
    } catch (...) {
        attachments->Orders.clear();  // out of memory: no attachments
    }
}

void CopyAttachments(const marovent::DUMP_ATTACHMENTS& attachments)
{
    try {
        if (!attachments.Orders.empty()) {
            marovent::CopyDumpAttachments(attachments);
        }
    } catch (...) {
        // Out of memory: the dump stays, without them.
    }
}

}  // namespace

HANDLE OpenCrashedProcess(DWORD processId, OpenProcessFunction openProcess)
{
    HANDLE process = openProcess(VistaProcessAllAccess, TRUE, processId);
    if (process == NULL) {
        process = openProcess(XpProcessAllAccess, TRUE, processId);
    }
    return process;
}

void RunCaptureSequence()
{
    CRASH_HANDOFF_RECORD record;
    if (!ReadCrashHandoff(&record)) {
        return;
    }

    // Never closed here: it lives until the watcher exits, moments after this pass.
    HANDLE process = OpenCrashedProcess(GetHandoffProcessId(&record));
    if (process == NULL) {
        return;
    }

    const std::string dumpFolder = GetDumpFolderPath();
    if (dumpFolder.empty()) {
        return;
    }
    if (!EnsureDumpFolder(dumpFolder)) {
        return;
    }

    // A dump that cannot fit with the reserve left is not started: no file at all.
    if (!HasRoomForDump(dumpFolder, EstimateDumpSize(process))) {
        return;
    }

    std::string dumpFileName;
    HANDLE dumpFile = CreateDumpFile(dumpFolder, &dumpFileName);
    if (dumpFile == INVALID_HANDLE_VALUE) {
        return;
    }

    ClampExceptionParameters(&record);
    EXCEPTION_POINTERS exceptionPointers = GetHandoffExceptionPointers(&record);

    // The file stays open, unshared, from its creation to the end of the grant: the
    // grant reaches the file that was written, whatever its name leads to by then.
    // A dump that failed is left in place, closed and ungranted.
    marovent::DUMP_ATTACHMENTS attachments;
    if (WriteCrashDumpToFile(process, &exceptionPointers, dumpFile, GetHandoffThreadId(&record))) {
        GrantDumpFileAccess(dumpFile);
        VouchForWrittenDump(dumpFile, dumpFileName);
        ReadWrittenDumpAttachments(dumpFile, dumpFileName, &attachments);
    }
    CloseHandle(dumpFile);
    CopyAttachments(attachments);
}
