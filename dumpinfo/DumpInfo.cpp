// MaroventDumpInfo.exe [--json] [FOLDER]
// MaroventDumpInfo.exe --reduce NUMBER DESTINATION [FOLDER]
// Lists the complete dumps in the dump folder (or FOLDER), newest first: one line
// each (number, when it was written, size, kind, exception code and its name,
// thread, module+offset, process image, the annotations the application set), or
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
// Names are printed escaped: a control character in a module's path (a line
// break) is shown as \xNN, never as itself, so no name can forge a line.

#include "../reader/DumpReader.h"
#include "../platform/NoExceptions.h"
#include "../reader/OwnDumps.h"
#include "../client/MaroventCrashHandoff.h"
#include "../upload/ReducedDump.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

using marovent::DUMP_FACTS;
using marovent::FromUtf8;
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

std::string ToUtf8(const std::wstring& text)
{
    if (text.empty()) {
        return std::string();
    }
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), NULL, 0, NULL, NULL);
    std::string utf8(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &utf8[0], length, NULL, NULL);
    }
    return utf8;
}

std::wstring BaseName(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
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

void PrintLines(const std::vector<DUMP_FACTS>& dumps)
{
    for (size_t i = 0; i < dumps.size(); ++i) {
        const DUMP_FACTS& d = dumps[i];
        const std::string module = d.Module.empty() ? "?" : LineText(BaseName(d.Module));
        std::string annotations;
        for (size_t a = 0; a < d.Annotations.size(); ++a) {
            annotations += (a == 0 ? "  " : ", ") + LineText(FromUtf8(d.Annotations[a].Key)) + "=" +
                           LineText(FromUtf8(d.Annotations[a].Value));
        }
        printf("%lu  %s  %llu bytes  %-9s  0x%08lX %-24s  thread %lu  %s+0x%llx  %s%s\n",
               static_cast<unsigned long>(d.Number), FormatTime(d.TimeDateStamp, ' ').c_str(),
               static_cast<unsigned long long>(d.Size), GetKindName(d.ExceptionCode),
               static_cast<unsigned long>(d.ExceptionCode), GetCodeName(d.ExceptionCode),
               static_cast<unsigned long>(d.ThreadId), module.c_str(),
               static_cast<unsigned long long>(d.ModuleOffset), LineText(d.ProcessImage).c_str(),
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
    }
}

void PrintJson(const std::vector<DUMP_FACTS>& dumps)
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
               "\"code\": \"%s\", \"codeName\": \"%s\", \"processId\": %lu, \"thread\": %lu, \"module\": %s, "
               "\"modulePath\": %s, \"offset\": %llu, \"process\": %s, \"annotations\": %s, \"breadcrumbs\": %s}",
               i == 0 ? "" : ",", static_cast<unsigned long>(d.Number), JsonString(d.Path).c_str(),
               FormatTime(d.TimeDateStamp, 'T').c_str(), static_cast<unsigned long long>(d.Size),
               GetKindName(d.ExceptionCode), code, GetCodeName(d.ExceptionCode),
               static_cast<unsigned long>(d.ProcessId), static_cast<unsigned long>(d.ThreadId),
               JsonString(BaseName(d.Module)).c_str(), JsonString(d.Module).c_str(),
               static_cast<unsigned long long>(d.ModuleOffset), JsonString(d.ProcessImage).c_str(),
               annotations.c_str(), marovent::FormatBreadcrumbsJson(d.Breadcrumbs).c_str());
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

int RunDumpInfo()
{
    // The folder's name may lie outside the ANSI code page: the wide command line.
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    bool json = false;
    std::wstring folder;
    DWORD reduce = 0;
    std::wstring destination;
    for (int i = 1; arguments != NULL && i < count; ++i) {
        const std::wstring argument = arguments[i];
        if (argument == L"--json") {
            json = true;
        } else if (argument == L"--reduce" && i + 2 < count && wcstoul(arguments[i + 1], NULL, 10) != 0) {
            reduce = wcstoul(arguments[++i], NULL, 10);
            destination = arguments[++i];
        } else if (argument.size() > 1 && argument[0] == L'-' && argument[1] == L'-') {
            fprintf(stderr, "usage: MaroventDumpInfo.exe [--json] [FOLDER]\n"
                            "       MaroventDumpInfo.exe --reduce NUMBER DESTINATION [FOLDER]\n");
            return 2;
        } else {
            folder = argument;
        }
    }
    if (arguments != NULL) {
        LocalFree(arguments);
    }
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
    if (!marovent::OpenDumps(folder, 0, &open, &passedOver)) {
        const DWORD error = GetLastError();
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
    for (size_t i = 0; i < open.size(); ++i) {
        marovent::ReadDumpAnnotations(open[i].File, &open[i].Facts.Annotations);
        marovent::ReadDumpBreadcrumbs(open[i].File, &open[i].Facts.Breadcrumbs);
        dumps.push_back(open[i].Facts);
    }
    marovent::CloseDumps(&open);
    if (json) {
        PrintJson(dumps);
    } else {
        PrintLines(dumps);
    }
    if (passedOver != 0) {
        fprintf(stderr, "MaroventDumpInfo: passed over %lu entr%s that %s no complete dump of this user "
                        "(another account's, a link, being written, or damaged)\n",
                static_cast<unsigned long>(passedOver), passedOver == 1 ? "y" : "ies", passedOver == 1 ? "is" : "are");
    }
    return dumps.empty() && passedOver != 0 ? 3 : 0;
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
