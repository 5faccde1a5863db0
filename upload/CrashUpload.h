// Sending one report to a crash server as nearly every one of them takes it: an
// HTTP POST of multipart/form-data with the minidump in the file part
// "upload_file_minidump" and each annotation as a form field of its own name,
// optionally gzip-compressed, answered by 200 and the report's id as text.
// Through the system's HTTP stack (WinHTTP), so its proxy settings and its TLS.
#pragma once

#include "../reader/DumpReader.h"

#include <windows.h>

#include <string>
#include <vector>

namespace marovent {

// How a server took a report.
// Why a request ended as it did: the server's status, or the network's error.
struct UPLOAD_CAUSE {
    DWORD Status;        // 0 where no answer came
    DWORD NetworkError;  // where none came
};

enum UPLOAD_OUTCOME {
    UploadWasAccepted,  // 2xx with a report id
    UploadWasRefused,   // an answer about the dump itself (IsRefusalOfTheDump): never asked again for it
    UploadHasFailed,    // anything else: tried again later
};

// Whether an HTTP status says that the server will never take this dump: the
// request was malformed (400), too large (413) or could not be processed (422).
// Answers about the network, the account or the server (401, 403, 404, 407,
// 408, 429, any 5xx, a redirect) are failures, tried again later: a proxy that
// wants credentials or a server being moved must not cost the crash for good.
bool IsRefusalOfTheDump(DWORD status);

// The report id in a 2xx answer, in the forms crash servers give it: the body a
// plain token (`bp-...`, a UUID), `CrashID=...`, or a JSON object with an "id"
// (or "crash_id", "_rxid"). Empty for anything else (an HTML page from a captive
// portal, an empty body, a sentence): that is no acceptance.
std::string ParseReportId(const std::string& reply);

// The pause that a `Retry-After` header asks for, in seconds from `now` (seconds
// since 1970, UTC): delay-seconds, or an HTTP date. 0 when there is none or it
// does not parse.
ULONGLONG ParseRetryAfter(const std::wstring& value, ULONGLONG now);

// Every network step's bound, and the whole request's.
struct UPLOAD_TIMEOUTS {
    DWORD ResolveMs;
    DWORD ConnectMs;
    DWORD SendMs;
    DWORD ReceiveMs;
    DWORD WholeMs;
};
const UPLOAD_TIMEOUTS DefaultUploadTimeouts = {15000, 15000, 60000, 60000, 180000};

// The server's answer is read only this far: its first line is the report's id,
// and one that answers with megabytes costs no more than this.
const DWORD MostReplyBytes = 4096;
// The report id that is kept: printable ASCII, at most this long.
const size_t LongestReportId = 128;

// Whether `url` names a server that reports may go to: http or https, with a host.
bool IsUploadUrl(const std::wstring& url);

// A file part of a request besides the dump: its field name, its file name and
// its bytes.
struct UPLOAD_FILE {
    std::string Field;
    std::string FileName;
    std::string Bytes;
};

// The request's body: the dump as the file part first, then every annotation a
// field of its own (none named like the file part), then each of `files`;
// `boundary` gets the boundary it was written with (one that occurs in none of
// the parts).
std::string MakeUploadBody(const std::string& minidump, const std::string& fileName,
                           const std::vector<ANNOTATION>& fields, std::string* boundary,
                           const std::vector<UPLOAD_FILE>& files = std::vector<UPLOAD_FILE>());

// `bytes` in the gzip format (zlib's deflate, at its default level).
bool CompressForUpload(const std::string& bytes, std::string* compressed);

// POSTs `body` (taken: it is left empty) to `url`; `compressed` says it is
// gzip-compressed. Redirects are never followed: the dump must not go to a host
// that the application did not name, nor over http after https. `reportId` gets
// the id of an accepted report, `retryAfter` the seconds a failed one's server
// asked to wait (0 for none), `cause` the HTTP status of an answer, or the
// network's error where none came (the system's or WinHTTP's code; WAIT_TIMEOUT
// when the whole bound passed). Returns within the whole request's bound (and a
// moment's grace) whatever the server does at any step, connect, TLS handshake,
// headers or body: a request still under way then has failed, and goes on alone
// on a thread of its own until the server lets go (IsRequestUnderWay).
UPLOAD_OUTCOME PostCrashReport(const std::wstring& url, std::string* body, const std::string& boundary,
                               bool compressed, const UPLOAD_TIMEOUTS& timeouts, std::string* reportId,
                               ULONGLONG* retryAfter, UPLOAD_CAUSE* cause);

// Whether a request that a pass gave up on is still under way: no other is
// started until it has ended, so at most one is ever left behind.
bool IsRequestUnderWay();

}  // namespace marovent
