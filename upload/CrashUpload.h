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
enum UPLOAD_OUTCOME {
    UploadWasAccepted,  // 2xx: the report's id came back
    UploadWasRefused,   // 4xx other than 408 and 429: never asked again for it
    UploadHasFailed,    // anything else (5xx, 408, 429, a redirect, no answer, a dropped connection)
};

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

// The request's body: every annotation a field of its own, then the dump as the
// file part; `boundary` gets the boundary it was written with (one that occurs in
// none of the parts).
std::string MakeUploadBody(const std::string& minidump, const std::string& fileName,
                           const std::vector<ANNOTATION>& fields, std::string* boundary);

// `bytes` in the gzip format (zlib's deflate, at its default level).
bool CompressForUpload(const std::string& bytes, std::string* compressed);

// POSTs `body` to `url`; `compressed` says it is gzip-compressed. Redirects are
// never followed: the dump must not go to a host that the application did not
// name, nor over http after https. `reportId` gets the id of an accepted report.
UPLOAD_OUTCOME PostCrashReport(const std::wstring& url, const std::string& body, const std::string& boundary,
                               bool compressed, const UPLOAD_TIMEOUTS& timeouts, std::string* reportId);

}  // namespace marovent
