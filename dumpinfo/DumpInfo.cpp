// MaroventDumpInfo.exe [--json] [--symbols DIR] [--app NAME] [FOLDER]
// MaroventDumpInfo.exe --reduce NUMBER DESTINATION [FOLDER]
// MaroventDumpInfo.exe --help
// Lists the complete dumps in the dump folder (or FOLDER), newest first: one line
// each (number, when it was written, size, kind, exception code and its name,
// thread, module+offset, for an access violation whether it was a read, a write
// or an execution and of which address, with --symbols the function and source
// line of the crashing instruction, process image, the annotations the
// application set), and with --symbols the crashed thread's whole stack below
// it (a line a frame: module+offset, function, file:line, how it was found), or
// with --json a JSON array of one object per dump, for scripts. It reads the folder as the application's own calls do:
// never through a link, only ordinary files lying directly in the folder and owned
// by this user, each parsed within its size; files being written, truncated or
// forged are passed over, and counted on standard error. Exits 0; 1 with a
// message when the folder cannot be read; 2 for words it does not know; 3 when
// the folder holds entries with a dump's name but none of them could be read as
// a complete dump of this user (another account's, links, damaged files).
// With --reduce it writes the reduced dump of dump NUMBER (the small one that
// goes to a crash server) to DESTINATION, a file that must not exist yet; exits
// 0 when written, 1 otherwise.
// --symbols DIR: a folder of Breakpad symbol files as crash servers lay them out
// (DIR\<pdb name>\<debug id>\<name>.sym), found by the crashed module's CodeView
// record (the dump's own, or the one in its image in the dump's memory).
// --app NAME: only the dumps of that application: NAME is its executable's file
// name (App.exe), or its full path, compared without case.
// The text begins with a row that names the fields; in JSON every name is
// camelCase and every address and offset a hex string ("0x15bf").
// Names are printed escaped: a control character in a module's path (a line
// break) is shown as \xNN, never as itself, so no name can forge a line.

#include "../reader/AppIdentity.h"
#include "../reader/DumpReader.h"
#include "../platform/NoExceptions.h"
#include "../reader/OwnDumps.h"
#include "../reader/UserFiles.h"
#include "../client/MaroventCrashHandoff.h"
#include "../reader/DebugRecords.h"
#include "../symbols/SymbolLookup.h"
#include "../upload/ReducedDump.h"
#include "../upload/UploadRecord.h"
#include "../upload/VouchedDumps.h"
#include "../walk/StackWalk.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

using marovent::DUMP_FACTS;
using marovent::SOURCE_LOCATION;
using marovent::ToUtf8;
using marovent::FromUtf8;
using marovent::GetFileNamePart;
using marovent::JsonString;

namespace {

struct CODE_NAME {
    DWORD Code;
    const char* Name;
};
// The codes a crash of this product's applications carries, named.
const CODE_NAME CodeNames[] = {
    {0xC0000005, "access violation"},
    {0xC00000FD, "stack overflow"},
    {0xC0000094, "integer division by zero"},
    {0xC0000095, "integer overflow"},
    {0xC000001D, "illegal instruction"},
    {0xC0000096, "privileged instruction"},
    {0xC0000090, "floating-point invalid operation"},
    {0xC000008E, "floating-point division by zero"},
    {0xC0000006, "in-page error"},
    {0xC0000409, "fast fail"},
    {0xC0000602, "fail fast"},
    {0xC0000374, "heap corruption"},
    {0xC0000417, "invalid C run-time parameter"},
    {0xE06D7363, "C++ exception"},
    {0x80000003, "breakpoint"},
    {MAROVENT_EXCEPTION_ABORT, "abort"},
    {MAROVENT_EXCEPTION_TERMINATE, "terminate"},
    {MAROVENT_EXCEPTION_PURE_VIRTUAL, "pure virtual call"},
    {MAROVENT_EXCEPTION_REQUESTED, "dump on request"},
    {MAROVENT_EXCEPTION_HANG, "hang"},
};

const char* GetCodeName(DWORD code)
{
    for (size_t i = 0; i < sizeof(CodeNames) / sizeof(CodeNames[0]); ++i) {
        if (CodeNames[i].Code == code) {
            return CodeNames[i].Name;
        }
    }
    return "unknown";
}

const char* GetKindName(DWORD code)
{
    return code == MAROVENT_EXCEPTION_REQUESTED ? "requested" : code == MAROVENT_EXCEPTION_HANG ? "hang" : "crash";
}

// "2026-12-14 03:08:00Z", with a T in place of the space for JSON (ISO 8601).
std::string FormatTime(DWORD timeDateStamp, char separator)
{
    const time_t seconds = static_cast<time_t>(timeDateStamp);
    const struct tm* utc = gmtime(&seconds);
    char text[32] = "";
    if (utc != NULL) {
        snprintf(text, sizeof(text), "%04d-%02d-%02d%c%02d:%02d:%02dZ", utc->tm_year + 1900, utc->tm_mon + 1,
                 utc->tm_mday, separator, utc->tm_hour, utc->tm_min, utc->tm_sec);
    }
    return text;
}

// Whether a terminal may act on `c` rather than show it: the C0 and C1 controls
// (U+009B alone starts an escape sequence on many terminals) and DEL, and the
// Unicode line and paragraph separators, which end a line for some readers.
bool IsControl(wchar_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// Text of a line: UTF-8, with every control character as \xNN (\uNNNN past 0xFF).
std::string LineText(const std::wstring& text)
{
    std::wstring shown;
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (IsControl(c)) {
            wchar_t escape[8];
            _snwprintf(escape, sizeof(escape) / sizeof(escape[0]), c > 0xFF ? L"\\u%04x" : L"\\x%02x",
                       static_cast<unsigned>(c));
            escape[sizeof(escape) / sizeof(escape[0]) - 1] = L'\0';
            shown += escape;
        } else {
            shown += c;
        }
    }
    return ToUtf8(shown);
}

// What crash tools show first of a crash besides its code: for an access
// violation, the kind of access and its address (the exception's parameters);
// the function and line of the crashing instruction where symbols were given.
struct CRASH_VIEW {
    const char* Access;  // "read", "write", "execute"; NULL for none
    ULONGLONG AccessAddress;
    bool HasLocation;
    SOURCE_LOCATION Location;
    marovent::DUMP_UPLOAD Upload;  // as this user's upload record has it
    std::vector<marovent::ATTACHMENT_COPY> Attachments;  // as this user's watcher copied them
    std::string Comment;                                  // the user's words (UTF-8); empty for none
    bool Walked;                                  // the stack was walked (--symbols)
    std::vector<marovent::STACK_FRAME> Frames;    // the crashed thread's, innermost first
};

// The names of MAROVENT_UPLOAD_*, by value.
const char* const UploadStateNames[] = {"not-tried", "accepted",    "refused",          "failing",
                                        "throttled", "not-vouched", "awaiting-consent", "withheld"};

const char* GetUploadStateName(DWORD state)
{
    return state < sizeof(UploadStateNames) / sizeof(UploadStateNames[0]) ? UploadStateNames[state] : "unknown";
}

const DWORD AccessViolationCode = 0xC0000005;
const DWORD InPageErrorCode = 0xC0000006;  // its parameters are an access violation's
// The first parameter's values: what the faulting instruction did.
const ULONGLONG AccessRead = 0;
const ULONGLONG AccessWrite = 1;
const ULONGLONG AccessExecute = 8;  // data execution prevention

const char* GetAccessName(const DUMP_FACTS& d)
{
    if ((d.ExceptionCode != AccessViolationCode && d.ExceptionCode != InPageErrorCode) ||
        d.ExceptionParameterCount < 2) {
        return NULL;
    }
    return d.ExceptionParameters[0] == AccessRead    ? "read"
           : d.ExceptionParameters[0] == AccessWrite ? "write"
           : d.ExceptionParameters[0] == AccessExecute ? "execute"
                                                       : NULL;
}

// The view of the dump open at `file`, its symbols looked up below `symbols`
// (none when empty).
CRASH_VIEW ViewCrash(HANDLE file, const DUMP_FACTS& d, const std::wstring& symbols, marovent::SYMBOL_CACHE* cache,
                     const marovent::UPLOAD_RECORD& uploads, const std::wstring& recordFolder)
{
    CRASH_VIEW view;
    view.Upload = marovent::ViewDumpUpload(uploads, marovent::IsDumpVouched(recordFolder, d), d,
                                           marovent::MakeApplicationKey(marovent::ReadDumpIdentity(file, d)));
    marovent::ReadAttachmentCopies(recordFolder, d, &view.Attachments);
    view.Comment = marovent::ReadCrashComment(recordFolder, d);
    view.Access = GetAccessName(d);
    view.AccessAddress = d.ExceptionParameters[1];
    view.HasLocation = false;
    view.Location.Line = 0;
    view.Walked = !symbols.empty();
    if (view.Walked) {
        marovent::WalkCrashedStack(file, symbols, cache, &view.Frames);
    }
    // The crashing instruction as the walk names it: the innermost of the calls
    // inlined there, as a crash server groups the crash by.
    marovent::DEBUG_IDENTITY identity;
    if (!view.Frames.empty() && view.Frames[0].Address == d.ExceptionAddress && !view.Frames[0].Function.empty()) {
        view.HasLocation = true;
        view.Location.Function = view.Frames[0].Function;
        view.Location.File = view.Frames[0].File;
        view.Location.Line = view.Frames[0].Line;
    } else if (!symbols.empty() && !d.Module.empty() && marovent::ReadCrashedModuleIdentity(file, &identity)) {
        const std::wstring path = marovent::MakeSymbolFilePath(symbols, identity.DebugFile, identity.DebugId);
        view.HasLocation = !path.empty() && marovent::FindSourceLocation(path, d.ModuleOffset, &view.Location);
    }
    return view;
}

std::string FormatHex(ULONGLONG value)
{
    char text[24];
    snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// "write to 0x10", "read from 0x10", "execute at 0x10"; empty for none.
std::string FormatAccess(const CRASH_VIEW& view)
{
    if (view.Access == NULL) {
        return std::string();
    }
    const char* preposition = strcmp(view.Access, "write") == 0 ? " to " : strcmp(view.Access, "read") == 0 ? " from "
                                                                                                            : " at ";
    return std::string(view.Access) + preposition + FormatHex(view.AccessAddress);
}

// "WriteNowhere() at CrashSample.cpp:32", the file by its name only.
std::string FormatLocation(const CRASH_VIEW& view)
{
    if (!view.HasLocation) {
        return std::string();
    }
    std::string shown = LineText(FromUtf8(view.Location.Function));
    if (!view.Location.File.empty()) {
        const std::wstring file = GetFileNamePart(FromUtf8(view.Location.File));
        shown += " at " + LineText(file) + ":" + std::to_string(view.Location.Line);
    }
    return shown;
}

void PrintLines(const std::vector<DUMP_FACTS>& dumps, const std::vector<CRASH_VIEW>& views)
{
    // What each line's fields are, in their order (the access, the function and
    // the annotations only where a dump has them); the row stands where no line
    // follows too, so that an empty listing still says what it is.
    printf("number  written (UTC)  size  kind  code name  thread  module+offset [access] [function at file:line]  "
           "upload state [report id] [(last cause)]  process  [annotations]\n");
    for (size_t i = 0; i < dumps.size(); ++i) {
        const DUMP_FACTS& d = dumps[i];
        std::string crash;
        const std::string access = FormatAccess(views[i]);
        const std::string location = FormatLocation(views[i]);
        crash += access.empty() ? "" : "  " + access;
        crash += location.empty() ? "" : "  " + location;
        crash += std::string("  upload ") + GetUploadStateName(views[i].Upload.State);
        crash += views[i].Upload.ReportId.empty() ? "" : " " + LineText(FromUtf8(views[i].Upload.ReportId));
        crash += views[i].Upload.LastStatus != 0 ? " (HTTP " + std::to_string(views[i].Upload.LastStatus) + ")"
                 : views[i].Upload.LastError != 0
                     ? " (network error " + std::to_string(views[i].Upload.LastError) + ")"
                     : "";
        const std::string module = d.Module.empty() ? "?" : LineText(GetFileNamePart(d.Module));
        std::string annotations;
        for (size_t a = 0; a < d.Annotations.size(); ++a) {
            annotations += (a == 0 ? "  " : ", ") + LineText(FromUtf8(d.Annotations[a].Key)) + "=" +
                           LineText(FromUtf8(d.Annotations[a].Value));
        }
        printf("%lu  %s  %llu bytes  %-9s  0x%08lX %-24s  thread %lu  %s+0x%llx%s  %s%s\n",
               static_cast<unsigned long>(d.Number), FormatTime(d.TimeDateStamp, ' ').c_str(),
               static_cast<unsigned long long>(d.Size), GetKindName(d.ExceptionCode),
               static_cast<unsigned long>(d.ExceptionCode), GetCodeName(d.ExceptionCode),
               static_cast<unsigned long>(d.ThreadId), module.c_str(),
               static_cast<unsigned long long>(d.ModuleOffset), crash.c_str(), LineText(d.ProcessImage).c_str(),
               annotations.c_str());
        // Each breadcrumb on a line of its own below its dump, oldest first.
        for (size_t b = 0; b < d.Breadcrumbs.size(); ++b) {
            const marovent::BREADCRUMB& crumb = d.Breadcrumbs[b];
            const std::string category =
                crumb.Category.empty() ? std::string() : "[" + LineText(FromUtf8(crumb.Category)) + "] ";
            printf("    %s  thread %lu  %s%s\n", marovent::FormatBreadcrumbTime(crumb.Time).c_str(),
                   static_cast<unsigned long>(crumb.ThreadId), category.c_str(),
                   LineText(FromUtf8(crumb.Message)).c_str());
        }
        // Then each attachment, and the user's words.
        for (size_t a = 0; a < views[i].Attachments.size(); ++a) {
            const marovent::ATTACHMENT_COPY& copy = views[i].Attachments[a];
            const std::string copied = copy.Copy.empty()
                                           ? "not copied (error " + std::to_string(copy.Error) + ")"
                                           : std::to_string(copy.Bytes) + " bytes  " + LineText(copy.Copy);
            printf("    attachment %s  %s  of %s\n", LineText(copy.Name).c_str(), copied.c_str(),
                   LineText(copy.Source).c_str());
        }
        if (!views[i].Comment.empty()) {
            printf("    comment: %s\n", LineText(FromUtf8(views[i].Comment)).c_str());
        }
        // Then the crashed thread's stack, a line a frame, the file by its name.
        for (size_t f = 0; f < views[i].Frames.size(); ++f) {
            const marovent::STACK_FRAME& frame = views[i].Frames[f];
            std::string shown = frame.Module.empty() ? FormatHex(frame.Address)
                                                     : LineText(frame.Module) + "+" + FormatHex(frame.ModuleOffset);
            shown += frame.Function.empty() ? "" : "  " + LineText(FromUtf8(frame.Function));
            shown += frame.File.empty() ? ""
                                        : " at " + LineText(GetFileNamePart(FromUtf8(frame.File))) + ":" +
                                              std::to_string(frame.Line);
            printf("    frame %lu  %s  found by %s\n", static_cast<unsigned long>(f), shown.c_str(), frame.FoundBy);
        }
    }
}

// The walked frames as JSON: [{"module": "App.exe", "offset": "0x15bf", "address":
// "0x4015bf", "function": ..., "file": ..., "line": 27, "inlined": false,
// "foundBy": "cfi"}], null where the stack was not walked.
std::string FormatFramesJson(const CRASH_VIEW& view)
{
    if (!view.Walked) {
        return "null";
    }
    std::string json = "[";
    for (size_t f = 0; f < view.Frames.size(); ++f) {
        const marovent::STACK_FRAME& frame = view.Frames[f];
        const bool hasFile = !frame.File.empty();
        json += (f == 0 ? "{" : ", {") + std::string("\"module\": ") +
                (frame.Module.empty() ? std::string("null") : JsonString(frame.Module)) + ", \"offset\": " +
                (frame.Module.empty() ? std::string("null") : "\"" + FormatHex(frame.ModuleOffset) + "\"") +
                ", \"address\": \"" + FormatHex(frame.Address) + "\", \"function\": " +
                (frame.Function.empty() ? std::string("null") : JsonString(FromUtf8(frame.Function))) +
                ", \"file\": " + (hasFile ? JsonString(FromUtf8(frame.File)) : std::string("null")) +
                ", \"line\": " + (hasFile ? std::to_string(frame.Line) : std::string("null")) +
                ", \"inlined\": " + (frame.Inlined ? "true" : "false") + ", \"foundBy\": \"" + frame.FoundBy +
                "\"}";
    }
    return json + "]";
}

// The view's JSON members: "access" and "accessAddress" (a hex string), and
// "function", "file" (as the symbol file names it) and "line"; null where unknown.
std::string FormatViewJson(const CRASH_VIEW& view)
{
    std::string json = ", \"access\": ";
    json += view.Access == NULL ? "null" : "\"" + std::string(view.Access) + "\"";
    json += ", \"accessAddress\": " +
            (view.Access == NULL ? std::string("null") : "\"" + FormatHex(view.AccessAddress) + "\"");
    const bool hasFile = view.HasLocation && !view.Location.File.empty();
    json += ", \"function\": " + (view.HasLocation ? JsonString(FromUtf8(view.Location.Function)) : "null");
    json += ", \"file\": " + (hasFile ? JsonString(FromUtf8(view.Location.File)) : "null");
    json += ", \"line\": " + (hasFile ? std::to_string(view.Location.Line) : "null");
    json += ", \"uploadState\": \"" + std::string(GetUploadStateName(view.Upload.State)) + "\"";
    json += ", \"uploadId\": " +
            (view.Upload.ReportId.empty() ? std::string("null") : JsonString(FromUtf8(view.Upload.ReportId)));
    json += ", \"uploadTries\": " + std::to_string(view.Upload.Tries);
    json += ", \"uploadNextTry\": " +
            (view.Upload.NextTry == 0 ? std::string("null")
                                      : "\"" + FormatTime(static_cast<DWORD>(view.Upload.NextTry), 'T') + "\"");
    json += ", \"uploadStatus\": " +
            (view.Upload.LastStatus == 0 ? std::string("null") : std::to_string(view.Upload.LastStatus));
    json += ", \"uploadError\": " +
            (view.Upload.LastError == 0 ? std::string("null") : std::to_string(view.Upload.LastError));
    json += ", \"attachments\": [";
    for (size_t a = 0; a < view.Attachments.size(); ++a) {
        const marovent::ATTACHMENT_COPY& copy = view.Attachments[a];
        json += (a == 0 ? "{" : ", {") + std::string("\"name\": ") + JsonString(copy.Name) +
                ", \"source\": " + JsonString(copy.Source) + ", \"bytes\": " + std::to_string(copy.Bytes) +
                ", \"copy\": " + (copy.Copy.empty() ? std::string("null") : JsonString(copy.Copy)) +
                ", \"error\": " + (copy.Copy.empty() ? std::to_string(copy.Error) : std::string("null")) + "}";
    }
    json += "], \"comment\": " + (view.Comment.empty() ? std::string("null") : JsonString(FromUtf8(view.Comment)));
    json += ", \"frames\": " + FormatFramesJson(view);
    return json;
}

void PrintJson(const std::vector<DUMP_FACTS>& dumps, const std::vector<CRASH_VIEW>& views)
{
    printf("[");
    for (size_t i = 0; i < dumps.size(); ++i) {
        const DUMP_FACTS& d = dumps[i];
        char code[16];
        snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(d.ExceptionCode));
        std::string annotations = "{";
        for (size_t a = 0; a < d.Annotations.size(); ++a) {
            annotations += (a == 0 ? "" : ", ") + JsonString(FromUtf8(d.Annotations[a].Key)) + ": " +
                           JsonString(FromUtf8(d.Annotations[a].Value));
        }
        annotations += "}";
        printf("%s\n  {\"number\": %lu, \"path\": %s, \"written\": \"%s\", \"size\": %llu, \"kind\": \"%s\", "
               "\"code\": \"%s\", \"codeName\": \"%s\", \"processId\": %lu, \"threadId\": %lu, \"module\": %s, "
               "\"modulePath\": %s, \"offset\": \"%s\"%s, \"process\": %s, \"annotations\": %s, \"breadcrumbs\": %s}",
               i == 0 ? "" : ",", static_cast<unsigned long>(d.Number), JsonString(d.Path).c_str(),
               FormatTime(d.TimeDateStamp, 'T').c_str(), static_cast<unsigned long long>(d.Size),
               GetKindName(d.ExceptionCode), code, GetCodeName(d.ExceptionCode),
               static_cast<unsigned long>(d.ProcessId), static_cast<unsigned long>(d.ThreadId),
               JsonString(GetFileNamePart(d.Module)).c_str(), JsonString(d.Module).c_str(),
               FormatHex(d.ModuleOffset).c_str(), FormatViewJson(views[i]).c_str(),
               JsonString(d.ProcessImage).c_str(), annotations.c_str(),
               marovent::FormatBreadcrumbsJson(d.Breadcrumbs).c_str());
    }
    printf("%s]\n", dumps.empty() ? "" : "\n");
}

// Writes the reduced dump of dump `number` of `folder` to `destination`, read
// through the handle that was checked, as the folder is listed.
int WriteReducedDump(const std::wstring& folder, DWORD number, const std::wstring& destination)
{
    HANDLE dump = number != 0 ? marovent::OpenDumpEntry(folder, marovent::MakeDumpName(number), 0)
                              : INVALID_HANDLE_VALUE;
    std::string reduced;
    const bool made = dump != INVALID_HANDLE_VALUE && marovent::MakeReducedDump(dump, &reduced);
    const bool written = made && marovent::WriteNewFile(destination.c_str(), reduced);
    if (dump != INVALID_HANDLE_VALUE) {
        CloseHandle(dump);
    }
    if (!written) {
        fprintf(stderr, "MaroventDumpInfo: %s\n",
                !made ? "no complete dump of this user by that number to reduce"
                      : "cannot create the destination (it must not exist yet)");
        return 1;
    }
    printf("%lu bytes\n", static_cast<unsigned long>(reduced.size()));
    return 0;
}

const char Usage[] =
    "usage: MaroventDumpInfo.exe [--json] [--symbols DIR] [--app NAME] [FOLDER]\n"
    "       MaroventDumpInfo.exe --reduce NUMBER DESTINATION [FOLDER]\n"
    "Lists the complete dumps of this user in the dump folder (or FOLDER), newest first.\n"
    "  --json         a JSON array, one object per dump\n"
    "  --symbols DIR  the crashing function and line, and the crashed thread's whole stack\n"
    "                 (inlined calls too), from Breakpad symbol files laid out as\n"
    "                 DIR\\<pdb name>\\<debug id>\\<name>.sym\n"
    "  --app NAME     only the dumps of the executable NAME (App.exe, or its full path: then\n"
    "                 also its dumps from other folders, by its version resource's\n"
    "                 product name, as the application itself finds them)\n"
    "  --reduce       writes dump NUMBER's reduced dump (what goes to a crash server) to\n"
    "                 DESTINATION, a file that must not exist yet\n"
    "Exits 0; 1 when the folder cannot be read (or a reduce fails); 2 for unknown words;\n"
    "3 when the folder holds dumps' names but none could be read as a dump of this user.\n";

// The application that --app names: by its file name alone, or by its full path,
// and then, where that executable is there to read, as the library knows it (its
// file name with the product name of its version resource, as this user's
// watcher marked each dump).
struct APP_FILTER {
    std::wstring Name;                 // empty: every dump
    bool ByPath;
    marovent::APP_IDENTITY Identity;   // for a path
};

APP_FILTER MakeAppFilter(const std::wstring& app)
{
    APP_FILTER filter;
    filter.Name = app;
    filter.ByPath = app.find_first_of(L"\\/") != std::wstring::npos;
    if (filter.ByPath) {
        wchar_t full[MAX_PATH];
        const DWORD length = GetFullPathNameW(app.c_str(), MAX_PATH, full, NULL);
        filter.Identity.Image = length > 0 && length < MAX_PATH ? std::wstring(full) : app;
        filter.Identity.FileName = GetFileNamePart(filter.Identity.Image);
        filter.Identity.Records = marovent::GetUploadRecordFolder();
        // The version block as the system reads it from the file, walked as the
        // library walks its own image's.
        DWORD ignored = 0;
        const DWORD bytes = GetFileVersionInfoSizeW(filter.Identity.Image.c_str(), &ignored);
        std::vector<BYTE> block(bytes);
        if (bytes == 0 || bytes > marovent::MostVersionBlockBytes ||
            !GetFileVersionInfoW(filter.Identity.Image.c_str(), 0, bytes, &block[0]) ||
            !marovent::FindVersionString(&block[0], bytes, L"ProductName", &filter.Identity.Product)) {
            filter.Identity.Product.clear();
        }
    }
    return filter;
}

// Whether the dump is of the application of `filter`.
bool IsOfApplication(const DUMP_FACTS& d, const APP_FILTER& filter)
{
    if (filter.Name.empty()) {
        return true;
    }
    return filter.ByPath ? marovent::IsApplicationDump(d, filter.Identity)
                         : _wcsicmp(GetFileNamePart(d.ProcessImage).c_str(), filter.Name.c_str()) == 0;
}

int RunDumpInfo()
{
    // The folder's name may lie outside the ANSI code page: the wide command line.
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    bool json = false;
    std::wstring folder;
    DWORD reduce = 0;
    std::wstring destination;
    std::wstring symbols;
    std::wstring app;
    for (int i = 1; arguments != NULL && i < count; ++i) {
        const std::wstring argument = arguments[i];
        if (argument == L"--json") {
            json = true;
        } else if (argument == L"--symbols" && i + 1 < count) {
            symbols = arguments[++i];
        } else if (argument == L"--app" && i + 1 < count) {
            app = arguments[++i];
        } else if (argument == L"--help" || argument == L"-h" || argument == L"/?") {
            printf("%s", Usage);
            return 0;
        } else if (argument == L"--reduce" && i + 2 < count && wcstoul(arguments[i + 1], NULL, 10) != 0) {
            reduce = wcstoul(arguments[++i], NULL, 10);
            destination = arguments[++i];
        } else if (argument.size() > 1 && argument[0] == L'-' && argument[1] == L'-') {
            fprintf(stderr, "%s", Usage);
            return 2;
        } else {
            folder = argument;
        }
    }
    if (arguments != NULL) {
        LocalFree(arguments);
    }
    // The watcher makes the machine's folder at its first dump: before that, the
    // folder's absence is no error but a machine without dumps. A folder named on
    // the command line must be there.
    const bool machineFolder = folder.empty();
    if (folder.empty()) {
        folder = marovent::GetDumpFolderPathW();
    }
    while (folder.size() > 3 && (folder[folder.size() - 1] == L'\\' || folder[folder.size() - 1] == L'/')) {
        folder.erase(folder.size() - 1);
    }
    if (reduce != 0) {
        return WriteReducedDump(folder, reduce, destination);
    }

    std::vector<marovent::OPEN_DUMP> open;
    DWORD passedOver = 0;
    const bool opened = marovent::OpenDumps(folder, 0, &open, &passedOver);
    const DWORD error = opened ? ERROR_SUCCESS : GetLastError();
    const bool noFolderYet = machineFolder && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
    if (!opened && !noFolderYet) {
        wchar_t message[512] = L"";
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error, 0, message,
                       sizeof(message) / sizeof(message[0]), NULL);
        fprintf(stderr, "MaroventDumpInfo: cannot read the dump folder %s: error %lu %s", ToUtf8(folder).c_str(),
                static_cast<unsigned long>(error), ToUtf8(message).c_str());
        if (message[0] == L'\0') {
            fprintf(stderr, "\n");
        }
        return 1;
    }
    // Each dump's annotations, through the handle that was checked.
    std::vector<DUMP_FACTS> dumps;
    std::vector<CRASH_VIEW> views;
    // What became of each dump's upload, as this user's record has it.
    const std::wstring recordFolder = marovent::GetUploadRecordFolder();
    marovent::UPLOAD_RECORD uploads;
    marovent::ReadUploadRecord(recordFolder, &uploads);
    const APP_FILTER filter = MakeAppFilter(app);
    marovent::SYMBOL_CACHE symbolFiles;  // the dumps of one application name the same modules
    for (size_t i = 0; i < open.size(); ++i) {
        if (!IsOfApplication(open[i].Facts, filter)) {
            continue;
        }
        marovent::ReadDumpAnnotations(open[i].File, &open[i].Facts.Annotations);
        marovent::ReadDumpBreadcrumbs(open[i].File, &open[i].Facts.Breadcrumbs);
        dumps.push_back(open[i].Facts);
        views.push_back(ViewCrash(open[i].File, open[i].Facts, symbols, &symbolFiles, uploads, recordFolder));
    }
    // Dumps of other applications (--app) were read: the folder is no folder of
    // damaged entries only.
    const bool anyRead = !open.empty();
    marovent::CloseDumps(&open);
    if (json) {
        PrintJson(dumps, views);
    } else {
        PrintLines(dumps, views);
        if (dumps.empty()) {
            printf("no dumps in %s%s%s\n", LineText(folder).c_str(), app.empty() ? "" : " of ",
                   app.empty() ? "" : LineText(app).c_str());
        }
    }
    if (passedOver != 0) {
        fprintf(stderr, "MaroventDumpInfo: passed over %lu entr%s that %s no complete dump of this user "
                        "(another account's, a link, being written, or damaged)\n",
                static_cast<unsigned long>(passedOver), passedOver == 1 ? "y" : "ies", passedOver == 1 ? "is" : "are");
    }
    return !anyRead && passedOver != 0 ? 3 : 0;
}

}  // namespace

int main()
{
    // No exception leaves the tool as a crash (which a crash handler would dump):
    // running out of memory is an error like any other.
    try {
        return RunDumpInfo();
    } catch (...) {
        fprintf(stderr, "MaroventDumpInfo: out of memory\n");
        return 1;
    }
}
