// One crash report on its way to the server.

#include "CrashUpload.h"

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
const DWORD StatusRequestTimeout = 408;
const DWORD StatusTooManyRequests = 429;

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
    decltype(&WinHttpCloseHandle) CloseHandle;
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
            calls.CloseHandle = FindSystemFunction<decltype(calls.CloseHandle)>("winhttp.dll", "WinHttpCloseHandle");
            complete = calls.CrackUrl != NULL && calls.Open != NULL && calls.SetTimeouts != NULL &&
                       calls.Connect != NULL && calls.OpenRequest != NULL && calls.SetOption != NULL &&
                       calls.SendRequest != NULL && calls.ReceiveResponse != NULL && calls.QueryHeaders != NULL &&
                       calls.ReadData != NULL && calls.CloseHandle != NULL;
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
// breaks, which would end the parameter or the header, percent-encoded.
std::string QuoteFieldName(const std::string& name)
{
    std::string quoted;
    for (size_t i = 0; i < name.size(); ++i) {
        quoted += name[i] == '"' ? "%22" : name[i] == '\r' ? "%0D" : name[i] == '\n' ? "%0A" : std::string(1, name[i]);
    }
    return quoted;
}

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

// The report id in a server's answer: its first word of printable ASCII, bounded.
std::string ParseReportId(const std::string& reply)
{
    std::string id;
    for (size_t i = 0; i < reply.size() && id.size() < LongestReportId; ++i) {
        const char c = reply[i];
        if (c <= ' ' || c > '~') {
            if (!id.empty()) {
                break;
            }
            continue;
        }
        id += c;
    }
    return id;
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
                           const std::vector<ANNOTATION>& fields, std::string* boundary)
{
    for (ULONG attempt = 0;; ++attempt) {
        *boundary = MakeBoundary(attempt);
        bool unique = minidump.find(*boundary) == std::string::npos;
        for (size_t i = 0; i < fields.size() && unique; ++i) {
            unique = fields[i].Key.find(*boundary) == std::string::npos &&
                     fields[i].Value.find(*boundary) == std::string::npos;
        }
        if (unique) {
            break;
        }
    }
    std::string body;
    for (size_t i = 0; i < fields.size(); ++i) {
        body += "--" + *boundary + "\r\nContent-Disposition: form-data; name=\"" + QuoteFieldName(fields[i].Key) +
                "\"\r\n\r\n" + fields[i].Value + "\r\n";
    }
    body += "--" + *boundary + "\r\nContent-Disposition: form-data; name=\"upload_file_minidump\"; filename=\"" +
            QuoteFieldName(fileName) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    body += minidump;
    body += "\r\n--" + *boundary + "--\r\n";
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

UPLOAD_OUTCOME PostCrashReport(const std::wstring& url, const std::string& body, const std::string& boundary,
                               bool compressed, const UPLOAD_TIMEOUTS& timeouts, std::string* reportId)
{
    reportId->clear();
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
    const DWORD started = GetTickCount();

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
    DWORD status = 0;
    DWORD statusBytes = sizeof(status);
    if (redirectsOff &&
        winHttpCalls.SendRequest(request, wideHeaders.c_str(), static_cast<DWORD>(wideHeaders.size()),
                           const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
                           static_cast<DWORD>(body.size()), 0) &&
        winHttpCalls.ReceiveResponse(request, NULL) &&
        winHttpCalls.QueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                            &status, &statusBytes, WINHTTP_NO_HEADER_INDEX)) {
        if (status >= 200 && status < 300) {
            // Only the beginning of the answer, and only while the whole request is
            // within its bound: a server that trickles its answer is left.
            std::string reply;
            char chunk[512];
            DWORD read = 0;
            while (reply.size() < MostReplyBytes && GetTickCount() - started < timeouts.WholeMs &&
                   winHttpCalls.ReadData(request, chunk, sizeof(chunk), &read) && read != 0) {
                reply.append(chunk, read);
            }
            *reportId = ParseReportId(reply);
            outcome = UploadWasAccepted;
        } else if (status >= 400 && status < 500 && status != StatusRequestTimeout && status != StatusTooManyRequests) {
            outcome = UploadWasRefused;
        }
    }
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

}  // namespace marovent
