// The watcher's record of what it wrote, in the crashed user's own folder: one
// small file per dump, named by the dump's key, holding the digest of its reduced
// dump and the format of that reduction ("<64 hex digits> <format>"; the first
// release wrote the digits alone), and beside it the application it saw write the
// dump (a file of its own: a release before it reads the digest's file as it
// always did). One file each, so that the watcher never rewrites a file that an
// upload pass of the same user may be rewriting at that moment.

#include "VouchedDumps.h"

#include "ReducedDump.h"
#include "UploadRecord.h"
#include "../reader/AppIdentity.h"
#include "../reader/UserFiles.h"

#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>

namespace marovent {

namespace {

const wchar_t VouchSuffix[] = L".sha256";
const DWORD Sha256Bytes = 32;
const DWORD Sha256HexDigits = 2 * Sha256Bytes;
// The format after the digest: a space and a number of a digit or two.
const DWORD MarkFormatBytes = 3;


}  // namespace

std::string DigestBytes(const std::string& bytes)
{
    HCRYPTPROV provider = 0;
    HCRYPTHASH hash = 0;
    BYTE value[Sha256Bytes];
    DWORD valueBytes = sizeof(value);
    // The AES provider type is the one that has SHA-256 (from XP SP3 on); a
    // verify-only context needs no key container of the user's.
    const bool made = CryptAcquireContextW(&provider, NULL, NULL, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) &&
                      CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash) &&
                      CryptHashData(hash, reinterpret_cast<const BYTE*>(bytes.data()),
                                    static_cast<DWORD>(bytes.size()), 0) &&
                      CryptGetHashParam(hash, HP_HASHVAL, value, &valueBytes, 0) && valueBytes == Sha256Bytes;
    if (hash != 0) {
        CryptDestroyHash(hash);
    }
    if (provider != 0) {
        CryptReleaseContext(provider, 0);
    }
    std::string digest;
    for (DWORD i = 0; made && i < Sha256Bytes; ++i) {
        char digits[3];
        snprintf(digits, sizeof(digits), "%02x", value[i]);
        digest += digits;
    }
    return digest;
}

bool VouchForDump(HANDLE dump, DWORD number, REDUCED_DUMP_FORMAT format)
{
    const std::wstring recordFolder = GetUploadRecordFolder();
    DUMP_FACTS facts;
    std::string reduced;
    if (recordFolder.empty() || !ReadDumpFacts(dump, &facts) ||
        !MakeReducedDump(dump, &reduced, format)) {
        return false;
    }
    facts.Number = number;
    const std::string digest = DigestBytes(reduced);
    if (digest.empty()) {
        return false;
    }
    const std::string mark =
        format == ReducedDumpFirstFormat ? digest : digest + " " + std::to_string(static_cast<int>(format));
    // The watcher writes a dump only at a free number: whatever was marked for
    // that number before is of a dump that is gone.
    const PRESENT_DUMP written = {number, MakeUploadKey(facts)};
    ForgetGoneDumpFiles(GetMarkFolder(recordFolder), GetDumpFolderPathW(), std::vector<PRESENT_DUMP>(1, written));
    CreateDirectoryW(recordFolder.c_str(), NULL);
    CreateDirectoryW(GetMarkFolder(recordFolder).c_str(), NULL);
    // The application first: a pass that meets the digest's mark alone takes the
    // dump by its path only, never by a product name that nobody vouched for.
    return WriteWholeFile(GetMarkPath(recordFolder, facts, ApplicationMarkSuffix),
                     MakeApplicationKey(ReadDumpIdentity(dump, facts))) &&
           WriteWholeFile(GetMarkPath(recordFolder, facts, VouchSuffix), mark);
}

std::string ReadVouchedDigest(const std::wstring& folder, const DUMP_FACTS& facts, REDUCED_DUMP_FORMAT* format)
{
    *format = ReducedDumpFirstFormat;
    HANDLE file = CreateFileW(GetMarkPath(folder, facts, VouchSuffix).c_str(), GENERIC_READ, FILE_SHARE_READ, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return std::string();
    }
    // One byte more than the longest mark: a longer file is no mark.
    char mark[Sha256HexDigits + MarkFormatBytes + 1];
    DWORD read = 0;
    if (!ReadFile(file, mark, sizeof(mark), &read, NULL)) {
        read = 0;
    }
    CloseHandle(file);
    const std::string text(mark, read);
    const std::string digest = text.substr(0, Sha256HexDigits);
    if (digest.size() != Sha256HexDigits || digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return std::string();
    }
    if (text.size() == Sha256HexDigits) {
        return digest;
    }
    const std::string newest = " " + std::to_string(static_cast<int>(ReducedDumpWithImageRecords));
    if (text.substr(Sha256HexDigits) != newest) {
        return std::string();  // a format this library does not know: not a mark it can check
    }
    *format = ReducedDumpWithImageRecords;
    return digest;
}

bool IsDumpVouched(const std::wstring& folder, const DUMP_FACTS& facts)
{
    REDUCED_DUMP_FORMAT format = NewestReducedDumpFormat;
    return !ReadVouchedDigest(folder, facts, &format).empty();
}

}  // namespace marovent
