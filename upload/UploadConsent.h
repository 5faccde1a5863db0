// The user's consent to sending crash reports, kept in this user's records for
// each application, a file each: consent\<SHA-256 of the application's key>,
// holding "given" or "revoked" (none: unknown). A file of its own, not a line of
// the upload record, which a release before it would drop when it rewrites that
// record: a revoked consent must never come undone.
#pragma once

#include <windows.h>

#include <string>

namespace marovent {

// MAROVENT_CONSENT_UNKNOWN, _GIVEN or _REVOKED, as the records hold it for
// `application` (MakeApplicationKey).
DWORD ReadUploadConsent(const std::wstring& records, const std::string& application);
bool WriteUploadConsent(const std::wstring& records, const std::string& application, DWORD consent);

}  // namespace marovent
