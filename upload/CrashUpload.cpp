// One crash report on its way to the server.

#include "CrashUpload.h"

#include "UploadRecord.h"

#include "../platform/DetachedThread.h"
#include "../platform/NoExceptions.h"
#include "../platform/SystemFunction.h"

#include <winhttp.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

namespace marovent {

namespace {

// Windows 8.1 and later: WinHTTP takes the system's proxy settings (those the
// user set, and automatic discovery). Older systems refuse it, and get WinHTTP's
// own configured proxy instead.
const DWORD AutomaticProxy = 4;  // WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
const DWORD RedirectPolicyNever = 0;  // WINHTTP_OPTION_REDIRECT_POLICY_NEVER
// zlib's window bits plus 16: a gzip header and trailer around the deflate stream.
const int GzipWindowBits = 15 + 16;
const int DefaultMemoryLevel = 8;
const size_t BoundaryRandomBytes = 16;
// The answers that are about the dump itself: whatever is tried again, the same
// dump gets the same answer.
const DWORD StatusBadRequest = 400;
const DWORD StatusContentTooLarge = 413;
const DWORD StatusUnprocessableContent = 422;
// The keys under which crash servers' JSON answers name the report.
const char* const ReportIdKeys[] = {"id", "crash_id", "_rxid"};
// What a Retry-After header may ask for is read as at most this many digits:
// more than any pause (the pause is bounded by its own limits after).
const size_t MostRetryAfterDigits = 9;
const ULONGLONG UnixEpochIn100ns = 11644473600ULL * 10000000ULL;
const ULONGLONG HundredNsPerSecond = 10000000ULL;

// The WinHTTP calls, from the system's own winhttp.dll, loaded the first time an
// application names a server. Imported, the DLL and the half-dozen it brings
// (COM, RPC, sockets, the proxy script host) would load at every start of every
// application that links the upload calls, and sit in every one of its full
// dumps, whether it ever sends one or not.
struct WINHTTP_CALLS {
    decltype(&WinHttpCrackUrl) CrackUrl;
    decltype(&WinHttpOpen) Open;
    decltype(&WinHttpSetTimeouts) SetTimeouts;
    decltype(&WinHttpConnect) Connect;
    decltype(&WinHttpOpenRequest) OpenRequest;
    decltype(&WinHttpSetOption) SetOption;
    decltype(&WinHttpSendRequest) SendRequest;
    decltype(&WinHttpReceiveResponse) ReceiveResponse;
    decltype(&WinHttpQueryHeaders) QueryHeaders;
    decltype(&WinHttpReadData) ReadData;
    decltype(&WinHttpQueryDataAvailable) QueryDataAvailable;
    decltype(&WinHttpCloseHandle) CloseHandle;
    decltype(&WinHttpTimeToSystemTime) TimeToSystemTime;
};

WINHTTP_CALLS winHttpCalls;
// 0: not tried yet; 1: filled; 2: the system has no usable WinHTTP. Two threads
// that load it at once fill the same addresses; the module stays loaded for good.
LONG volatile winHttpState = 0;

// The system folder's winhttp.dll by its full path: by bare name, the loader would
// look in the application's folder and the current directory first.
bool LoadWinHttp()
{
    if (winHttpState == 0) {
        wchar_t path[MAX_PATH];
        const UINT length = GetSystemDirectoryW(path, MAX_PATH);
        const wchar_t name[] = L"\\winhttp.dll";
        HMODULE module = NULL;
        if (length != 0 && length + sizeof(name) / sizeof(name[0]) <= MAX_PATH) {
            memcpy(path + length, name, sizeof(name));
            module = LoadLibraryW(path);
        }
        WINHTTP_CALLS calls;
        memset(&calls, 0, sizeof(calls));
        bool complete = false;
        if (module != NULL) {
            calls.CrackUrl = FindSystemFunction<decltype(calls.CrackUrl)>("winhttp.dll", "WinHttpCrackUrl");
            calls.Open = FindSystemFunction<decltype(calls.Open)>("winhttp.dll", "WinHttpOpen");
            calls.SetTimeouts = FindSystemFunction<decltype(calls.SetTimeouts)>("winhttp.dll", "WinHttpSetTimeouts");
            calls.Connect = FindSystemFunction<decltype(calls.Connect)>("winhttp.dll", "WinHttpConnect");
            calls.OpenRequest = FindSystemFunction<decltype(calls.OpenRequest)>("winhttp.dll", "WinHttpOpenRequest");
            calls.SetOption = FindSystemFunction<decltype(calls.SetOption)>("winhttp.dll", "WinHttpSetOption");
            calls.SendRequest = FindSystemFunction<decltype(calls.SendRequest)>("winhttp.dll", "WinHttpSendRequest");
            calls.ReceiveResponse =
                FindSystemFunction<decltype(calls.ReceiveResponse)>("winhttp.dll", "WinHttpReceiveResponse");
            calls.QueryHeaders = FindSystemFunction<decltype(calls.QueryHeaders)>("winhttp.dll", "WinHttpQueryHeaders");
            calls.ReadData = FindSystemFunction<decltype(calls.ReadData)>("winhttp.dll", "WinHttpReadData");
            calls.QueryDataAvailable =
                FindSystemFunction<decltype(calls.QueryDataAvailable)>("winhttp.dll", "WinHttpQueryDataAvailable");
            calls.CloseHandle = FindSystemFunction<decltype(calls.CloseHandle)>("winhttp.dll", "WinHttpCloseHandle");
            calls.TimeToSystemTime =
                FindSystemFunction<decltype(calls.TimeToSystemTime)>("winhttp.dll", "WinHttpTimeToSystemTime");
            complete = calls.CrackUrl != NULL && calls.Open != NULL && calls.SetTimeouts != NULL &&
                       calls.Connect != NULL && calls.OpenRequest != NULL && calls.SetOption != NULL &&
                       calls.SendRequest != NULL && calls.ReceiveResponse != NULL && calls.QueryHeaders != NULL &&
                       calls.ReadData != NULL && calls.QueryDataAvailable != NULL && calls.CloseHandle != NULL &&
                       calls.TimeToSystemTime != NULL;
        }
        if (complete) {
            winHttpCalls = calls;
        }
        MemoryBarrier();
        InterlockedCompareExchange(&winHttpState, complete ? 1 : 2, 0);
    }
    return winHttpState == 1;
}

// A field's name as browsers put it in a quoted parameter: the quote and the line
// breaks, which would end the parameter or the header, percent-encoded; the
// backslash escaped as a quoted string escapes it (RFC 2616, 2.2), so that a
// parser that follows the standard (Python's email package) reads it back as
// one, and a name ending in one keeps its closing quote.
std::string QuoteFieldName(const std::string& name)
{
    std::string quoted;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        quoted += c == '"' ? "%22" : c == '\\' ? "\\\\" : c == '\r' ? "%0D" : c == '\n' ? "%0A" : std::string(1, c);
    }
    return quoted;
}

const char FilePartName[] = "upload_file_minidump";

// A boundary no part is likely to hold; the caller checks that none does.
std::string MakeBoundary(ULONG attempt)
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    ULONGLONG state = static_cast<ULONGLONG>(counter.QuadPart) ^ (static_cast<ULONGLONG>(GetTickCount()) << 32) ^
                      (static_cast<ULONGLONG>(GetCurrentProcessId()) << 16) ^ attempt;
    std::string boundary = "MaroventCrashReport";
    for (size_t i = 0; i < BoundaryRandomBytes; ++i) {
        // A linear congruential step: enough to make the boundary unlike any text.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        char digits[4];
        snprintf(digits, sizeof(digits), "%02x", static_cast<unsigned>(state >> 56));
        boundary += digits;
    }
    return boundary;
}

std::wstring ToWide(const char* text)
{
    std::wstring wide;
    for (; *text != '\0'; ++text) {
        wide += static_cast<wchar_t>(static_cast<unsigned char>(*text));
    }
    return wide;
}

bool IsReportIdCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':';
}

// `text` without the white space around it.
std::string Trim(const std::string& text)
{
    const char* space = " \t\r\n";
    const size_t first = text.find_first_not_of(space);
    return first == std::string::npos ? std::string()
                                      : text.substr(first, text.find_last_not_of(space) - first + 1);
}

// `text` when it is one report id: a token of letters, digits and - _ . :,
// within its bound; empty otherwise.
std::string AsReportId(const std::string& text)
{
    if (text.empty() || text.size() > LongestReportId) {
        return std::string();
    }
    for (size_t i = 0; i < text.size(); ++i) {
        if (!IsReportIdCharacter(text[i])) {
            return std::string();
        }
    }
    return text;
}

// The value of `"key": "value"` (or a bare number) in a JSON object's text.
std::string FindJsonValue(const std::string& object, const std::string& key)
{
    const std::string quoted = "\"" + key + "\"";
    for (size_t at = object.find(quoted); at != std::string::npos; at = object.find(quoted, at + 1)) {
        size_t value = object.find_first_not_of(" \t\r\n", at + quoted.size());
        if (value == std::string::npos || object[value] != ':') {
            continue;
        }
        value = object.find_first_not_of(" \t\r\n", value + 1);
        if (value == std::string::npos) {
            return std::string();
        }
        const bool isString = object[value] == '"';
        const size_t begin = isString ? value + 1 : value;
        size_t end = begin;
        while (end < object.size() && IsReportIdCharacter(object[end])) {
            ++end;
        }
        if (isString && (end >= object.size() || object[end] != '"')) {
            return std::string();
        }
        return AsReportId(object.substr(begin, end - begin));
    }
    return std::string();
}

}  // namespace

bool IsRefusalOfTheDump(DWORD status)
{
    return status == StatusBadRequest || status == StatusContentTooLarge || status == StatusUnprocessableContent;
}

std::string ParseReportId(const std::string& reply)
{
    const std::string body = Trim(reply);
    const std::string crashIdPrefix = "CrashID=";
    if (body.compare(0, crashIdPrefix.size(), crashIdPrefix) == 0) {
        const std::string line = body.substr(0, body.find_first_of("\r\n"));
        return AsReportId(Trim(line.substr(crashIdPrefix.size())));
    }
    if (!body.empty() && body[0] == '{' && body[body.size() - 1] == '}') {
        for (size_t k = 0; k < sizeof(ReportIdKeys) / sizeof(ReportIdKeys[0]); ++k) {
            const std::string id = FindJsonValue(body, ReportIdKeys[k]);
            if (!id.empty()) {
                return id;
            }
        }
        return std::string();
    }
    return AsReportId(body);
}

ULONGLONG ParseRetryAfter(const std::wstring& value, ULONGLONG now)
{
    std::wstring text = value;
    const size_t first = text.find_first_not_of(L" \t");
    text = first == std::wstring::npos ? std::wstring()
                                       : text.substr(first, text.find_last_not_of(L" \t") - first + 1);
    if (!text.empty() && text.find_first_not_of(L"0123456789") == std::wstring::npos) {
        return text.size() <= MostRetryAfterDigits ? wcstoul(text.c_str(), NULL, 10) : MAXDWORD;
    }
    SYSTEMTIME date;
    FILETIME when;
    if (text.empty() || !LoadWinHttp() || !winHttpCalls.TimeToSystemTime(text.c_str(), &date) ||
        !SystemTimeToFileTime(&date, &when)) {
        return 0;
    }
    const ULONGLONG ticks = (static_cast<ULONGLONG>(when.dwHighDateTime) << 32) | when.dwLowDateTime;
    const ULONGLONG seconds = ticks > UnixEpochIn100ns ? (ticks - UnixEpochIn100ns) / HundredNsPerSecond : 0;
    return seconds > now ? seconds - now : 0;
}

namespace {

// A request's whole-request bound: the request handle, closed once, by whichever
// comes first, the request's own end or its deadline. Closing the handle of a
// request under way is how WinHTTP cancels a synchronous call: a server that
// sends its answer a byte at a time resets every per-step timeout and would
// otherwise hold the pass (and the user's upload lock) for as long as it likes.
struct DEADLINE {
    HINTERNET volatile Request;
    HANDLE Done;
    DWORD Started;
    DWORD WaitMs;
};

void CloseRequestOnce(DEADLINE* deadline)
{
    HINTERNET request = InterlockedExchangePointer(const_cast<PVOID volatile*>(&deadline->Request), NULL);
    if (request != NULL) {
        winHttpCalls.CloseHandle(request);
    }
}

DWORD WINAPI RunDeadline(void* parameter)
{
    DEADLINE* deadline = static_cast<DEADLINE*>(parameter);
    if (WaitForSingleObject(deadline->Done, deadline->WaitMs) == WAIT_TIMEOUT) {
        CloseRequestOnce(deadline);
    }
    return 0;
}

// The status and the answer's beginning; false when there is no answer (the
// request failed, or was cancelled at its deadline). `whole`: the answer came to
// its end within the bound and the deadline (a report id cut short is none).
bool SendRequest(DEADLINE* deadline, const std::wstring& headers, const std::string& body, DWORD* status,
                 std::string* reply, bool* whole, std::wstring* retryAfter)
{
    *whole = false;
    HINTERNET request = deadline->Request;
    DWORD statusBytes = sizeof(*status);
    if (request == NULL ||
        !winHttpCalls.SendRequest(request, headers.c_str(), static_cast<DWORD>(headers.size()),
                                  const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
                                  static_cast<DWORD>(body.size()), 0) ||
        !winHttpCalls.ReceiveResponse(request, NULL) ||
        !winHttpCalls.QueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                   WINHTTP_HEADER_NAME_BY_INDEX, status, &statusBytes, WINHTTP_NO_HEADER_INDEX)) {
        return false;
    }
    wchar_t value[64];
    DWORD valueBytes = sizeof(value);
    if (winHttpCalls.QueryHeaders(request, WINHTTP_QUERY_RETRY_AFTER, WINHTTP_HEADER_NAME_BY_INDEX, value,
                                  &valueBytes, WINHTTP_NO_HEADER_INDEX)) {
        retryAfter->assign(value, valueBytes / sizeof(wchar_t));
    }
    // Only the beginning of the answer (a server that answers with megabytes
    // costs no more than this), and only what has come, within what is left of
    // the deadline: Wine's WinHTTP fills the whole buffer before a read returns,
    // and no close from another thread ends that wait.
    char chunk[512];
    DWORD available = 0;
    DWORD read = 0;
    for (;;) {
        const DWORD spent = GetTickCount() - deadline->Started;
        DWORD leftMs = spent < deadline->WaitMs ? deadline->WaitMs - spent : 0;
        if (reply->size() >= MostReplyBytes || leftMs == 0 ||
            !winHttpCalls.SetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &leftMs, sizeof(leftMs)) ||
            !winHttpCalls.QueryDataAvailable(request, &available)) {
            break;
        }
        if (available == 0) {
            *whole = true;
            break;
        }
        const DWORD wanted = static_cast<DWORD>(available < sizeof(chunk) ? available : sizeof(chunk));
        if (!winHttpCalls.ReadData(request, chunk, wanted, &read) || read == 0) {
            break;
        }
        reply->append(chunk, read);
    }
    return true;
}

}  // namespace

bool IsUploadUrl(const std::wstring& url)
{
    URL_COMPONENTS parts;
    memset(&parts, 0, sizeof(parts));
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    return !url.empty() && LoadWinHttp() && winHttpCalls.CrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) &&
           (parts.nScheme == INTERNET_SCHEME_HTTP || parts.nScheme == INTERNET_SCHEME_HTTPS) &&
           parts.dwHostNameLength != 0;
}

std::string MakeUploadBody(const std::string& minidump, const std::string& fileName,
                           const std::vector<ANNOTATION>& fields, std::string* boundary,
                           const std::vector<UPLOAD_FILE>& files)
{
    for (ULONG attempt = 0;; ++attempt) {
        *boundary = MakeBoundary(attempt);
        bool unique = minidump.find(*boundary) == std::string::npos;
        for (size_t i = 0; i < fields.size() && unique; ++i) {
            unique = fields[i].Key.find(*boundary) == std::string::npos &&
                     fields[i].Value.find(*boundary) == std::string::npos;
        }
        for (size_t i = 0; i < files.size() && unique; ++i) {
            unique = files[i].Bytes.find(*boundary) == std::string::npos;
        }
        if (unique) {
            break;
        }
    }
    // The file part first: no field can come before it, and a field named like it
    // (an annotation's key is the application's, but may come from anywhere) is
    // left out, so that a server that takes the first or the last part of that
    // name gets the dump either way.
    std::string body = "--" + *boundary + "\r\nContent-Disposition: form-data; name=\"" + FilePartName +
                       "\"; filename=\"" + QuoteFieldName(fileName) +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    body += minidump;
    body += "\r\n";
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].Key == FilePartName) {
            continue;
        }
        body += "--" + *boundary + "\r\nContent-Disposition: form-data; name=\"" + QuoteFieldName(fields[i].Key) +
                "\"\r\n\r\n" + fields[i].Value + "\r\n";
    }
    for (size_t i = 0; i < files.size(); ++i) {
        body += "--" + *boundary + "\r\nContent-Disposition: form-data; name=\"" + QuoteFieldName(files[i].Field) +
                "\"; filename=\"" + QuoteFieldName(files[i].FileName) +
                "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
        body += files[i].Bytes;
        body += "\r\n";
    }
    body += "--" + *boundary + "--\r\n";
    return body;
}

bool CompressForUpload(const std::string& bytes, std::string* compressed)
{
    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, GzipWindowBits, DefaultMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    compressed->assign(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(&(*compressed)[0]);
    stream.avail_out = static_cast<uInt>(compressed->size());
    const bool done = deflate(&stream, Z_FINISH) == Z_STREAM_END;
    compressed->resize(done ? stream.total_out : 0);
    deflateEnd(&stream);
    return done;
}

namespace {

UPLOAD_OUTCOME PostOnce(const std::wstring& url, const std::string& body, const std::string& boundary,
                        bool compressed, const UPLOAD_TIMEOUTS& timeouts, std::string* reportId,
                        ULONGLONG* retryAfter, UPLOAD_CAUSE* cause)
{
    reportId->clear();
    *retryAfter = 0;
    cause->Status = 0;
    cause->NetworkError = ERROR_INVALID_PARAMETER;  // a URL that cannot be sent to
    URL_COMPONENTS parts;
    memset(&parts, 0, sizeof(parts));
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!IsUploadUrl(url) || !winHttpCalls.CrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
        return UploadWasRefused;
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path += std::wstring(parts.lpszExtraInfo != NULL ? parts.lpszExtraInfo : L"", parts.dwExtraInfoLength);
    if (path.empty()) {
        path = L"/";
    }

    HINTERNET session = NULL;
    HINTERNET connection = NULL;
    HINTERNET request = NULL;
    UPLOAD_OUTCOME outcome = UploadHasFailed;
    session = winHttpCalls.Open(L"MaroventCrashHandoff/1.0", AutomaticProxy, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
    if (session == NULL) {
        session = winHttpCalls.Open(L"MaroventCrashHandoff/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (session != NULL &&
        winHttpCalls.SetTimeouts(session, static_cast<int>(timeouts.ResolveMs), static_cast<int>(timeouts.ConnectMs),
                           static_cast<int>(timeouts.SendMs), static_cast<int>(timeouts.ReceiveMs))) {
        connection = winHttpCalls.Connect(session, host.c_str(), parts.nPort, 0);
    }
    if (connection != NULL) {
        request = winHttpCalls.OpenRequest(connection, L"POST", path.c_str(), NULL, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES,
                                     parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    }
    // The bounds on the request too: Wine's WinHTTP takes the session's only for
    // some steps, and waits for the answer's headers by a bound of its own.
    DWORD receiveMs = timeouts.ReceiveMs;
    if (request != NULL &&
        (!winHttpCalls.SetTimeouts(request, static_cast<int>(timeouts.ResolveMs), static_cast<int>(timeouts.ConnectMs),
                             static_cast<int>(timeouts.SendMs), static_cast<int>(timeouts.ReceiveMs)) ||
         !winHttpCalls.SetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receiveMs, sizeof(receiveMs)))) {
        winHttpCalls.CloseHandle(request);
        request = NULL;
    }
    DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
    DWORD policy = RedirectPolicyNever;
    // Where the stack cannot be told to leave redirects alone, nothing is sent.
    const bool redirectsOff =
        request != NULL &&
        (winHttpCalls.SetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof(noRedirects)) ||
         winHttpCalls.SetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy)));
    std::string headers = "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
    if (compressed) {
        headers += "Content-Encoding: gzip\r\n";
    }
    const std::wstring wideHeaders = ToWide(headers.c_str());
    DEADLINE deadline = {redirectsOff ? request : NULL, NULL, GetTickCount(), timeouts.WholeMs};
    request = redirectsOff ? NULL : request;  // the deadline's to close from here on
    HANDLE deadlineThread = NULL;
    if (deadline.Request != NULL && (deadline.Done = CreateEventW(NULL, TRUE, FALSE, NULL)) != NULL) {
        deadlineThread = CreateThread(NULL, 64 * 1024, RunDeadline, &deadline, 0, NULL);
    }
    DWORD status = 0;
    std::string reply;
    std::wstring retryAfterValue;
    bool whole = false;
    const bool answered = deadlineThread != NULL &&
                          SendRequest(&deadline, wideHeaders, body, &status, &reply, &whole, &retryAfterValue);
    // The failed step's own error, before any other call sets another.
    cause->NetworkError = answered ? ERROR_SUCCESS : GetLastError();
    cause->Status = answered ? status : 0;
    if (answered) {
        *reportId = status >= 200 && status < 300 && whole ? ParseReportId(reply) : std::string();
        outcome = !reportId->empty()          ? UploadWasAccepted
                  : IsRefusalOfTheDump(status) ? UploadWasRefused
                                               : UploadHasFailed;
        *retryAfter = outcome == UploadHasFailed ? ParseRetryAfter(retryAfterValue, GetUnixTime()) : 0;
    }
    if (deadlineThread != NULL) {
        SetEvent(deadline.Done);
        WaitForSingleObject(deadlineThread, INFINITE);
        CloseHandle(deadlineThread);
    }
    if (deadline.Done != NULL) {
        CloseHandle(deadline.Done);
    }
    CloseRequestOnce(&deadline);
    if (request != NULL) {
        winHttpCalls.CloseHandle(request);
    }
    if (connection != NULL) {
        winHttpCalls.CloseHandle(connection);
    }
    if (session != NULL) {
        winHttpCalls.CloseHandle(session);
    }
    return outcome;
}

// One request on a thread of its own (RunDetached), which owns everything it
// uses: the pass waits for it within the whole request's bound, and gives it up
// there. Closing a request's handle is how WinHTTP cancels a call under way on
// Windows, and the request's deadline does so; Wine's WinHTTP ignores that close
// (a server that sends its headers, or its TLS handshake, a byte at a time holds
// the call for as long as it likes), so the pass never waits for the request
// past the bound: it ends by itself when the server lets go, and frees its job
// then.
struct POST_JOB {
    std::wstring Url;
    std::string Body;
    std::string Boundary;
    bool Compressed;
    UPLOAD_TIMEOUTS Timeouts;
    UPLOAD_OUTCOME Outcome;
    std::string ReportId;
    ULONGLONG RetryAfter;
    UPLOAD_CAUSE Cause;
    HANDLE Done;
    volatile LONG Holders;  // the pass and the request: the last one to let go frees the job
};

// How long the pass waits past the whole request's bound for the request to say
// how it ended: the deadline's close ends it on Windows well within this.
const DWORD RequestGraceMs = 2000;

// Requests begun and not yet ended: at most one that a pass gave up on.
volatile LONG requestsUnderWay = 0;

void LetGoOfJob(POST_JOB* job)
{
    if (InterlockedDecrement(&job->Holders) == 0) {
        CloseHandle(job->Done);
        delete job;
    }
}

void RunPostJob(void* parameter)
{
    POST_JOB* job = static_cast<POST_JOB*>(parameter);
    // Out of memory is a failed try, and the job is let go of all the same.
    job->Outcome = CallWithoutExceptions([job]() {
        return PostOnce(job->Url, job->Body, job->Boundary, job->Compressed, job->Timeouts, &job->ReportId,
                        &job->RetryAfter, &job->Cause);
    }, UploadHasFailed);
    SetEvent(job->Done);
    LetGoOfJob(job);
    InterlockedDecrement(&requestsUnderWay);
}

}  // namespace

bool IsRequestUnderWay()
{
    return requestsUnderWay != 0;
}

UPLOAD_OUTCOME PostCrashReport(const std::wstring& url, std::string* body, const std::string& boundary,
                               bool compressed, const UPLOAD_TIMEOUTS& timeouts, std::string* reportId,
                               ULONGLONG* retryAfter, UPLOAD_CAUSE* cause)
{
    reportId->clear();
    *retryAfter = 0;
    cause->Status = 0;
    cause->NetworkError = ERROR_NOT_ENOUGH_MEMORY;
    // Copied before the job is made, so that out of memory leaves nothing to free.
    std::wstring ownUrl(url);
    std::string ownBoundary(boundary);
    POST_JOB* job = new POST_JOB;
    job->Url.swap(ownUrl);
    job->Boundary.swap(ownBoundary);
    job->Body.swap(*body);
    job->Compressed = compressed;
    job->Timeouts = timeouts;
    job->Outcome = UploadHasFailed;
    job->RetryAfter = 0;
    job->Cause = *cause;
    job->Holders = 2;
    job->Done = CreateEventW(NULL, TRUE, FALSE, NULL);
    InterlockedIncrement(&requestsUnderWay);
    if (job->Done == NULL || !RunDetached(RunPostJob, job)) {
        InterlockedDecrement(&requestsUnderWay);
        if (job->Done != NULL) {
            CloseHandle(job->Done);
        }
        delete job;
        return UploadHasFailed;
    }
    UPLOAD_OUTCOME outcome = UploadHasFailed;
    const DWORD waitMs = timeouts.WholeMs <= MAXDWORD - RequestGraceMs ? timeouts.WholeMs + RequestGraceMs : MAXDWORD;
    cause->NetworkError = WAIT_TIMEOUT;  // given up at the whole request's bound
    if (WaitForSingleObject(job->Done, waitMs) == WAIT_OBJECT_0) {
        outcome = job->Outcome;
        reportId->swap(job->ReportId);
        *retryAfter = job->RetryAfter;
        *cause = job->Cause;
    }
    LetGoOfJob(job);
    return outcome;
}

}  // namespace marovent
