// The user's consent, as this user's records keep it.

#include "UploadConsent.h"

#include "../client/MaroventCrashHandoff.h"
#include "VouchedDumps.h"
#include "../reader/UserFiles.h"

namespace marovent {

namespace {

const char GivenText[] = "given";
const char RevokedText[] = "revoked";
// Longer than either word: a file that holds more is no answer of ours.
const DWORD MostConsentBytes = 16;

std::wstring GetConsentPath(const std::wstring& records, const std::string& application)
{
    const std::string digest = DigestBytes(application);
    return digest.empty() ? std::wstring()
                          : records + L"\\consent\\" + std::wstring(digest.begin(), digest.end()) + L".txt";
}

}  // namespace

DWORD ReadUploadConsent(const std::wstring& records, const std::string& application)
{
    const std::wstring path = GetConsentPath(records, application);
    HANDLE file = path.empty() ? INVALID_HANDLE_VALUE
                               : CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return MAROVENT_CONSENT_UNKNOWN;
    }
    char text[MostConsentBytes];
    DWORD read = 0;
    if (!ReadFile(file, text, sizeof(text), &read, NULL)) {
        read = 0;
    }
    CloseHandle(file);
    const std::string answer(text, read);
    return answer == GivenText ? MAROVENT_CONSENT_GIVEN
           : answer == RevokedText ? MAROVENT_CONSENT_REVOKED
                                   : MAROVENT_CONSENT_UNKNOWN;
}

bool WriteUploadConsent(const std::wstring& records, const std::string& application, DWORD consent)
{
    const std::wstring path = GetConsentPath(records, application);
    if (records.empty() || path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (consent == MAROVENT_CONSENT_UNKNOWN) {
        return DeleteFileW(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND ||
               GetLastError() == ERROR_PATH_NOT_FOUND;
    }
    CreateDirectoryW(records.c_str(), NULL);
    CreateDirectoryW((records + L"\\consent").c_str(), NULL);
    // Shared for reading: a pass that reads the answer meanwhile must not take a
    // refused open for an unknown one.
    return WriteWholeFile(path, consent == MAROVENT_CONSENT_GIVEN ? GivenText : RevokedText, FILE_SHARE_READ);
}

}  // namespace marovent
