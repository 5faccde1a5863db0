// The watcher's copies of a dump's attachments, and the user's comment, as this
// user's records hold them.

#include "UserFiles.h"

#include "UserRecords.h"
#include "../handoff/AnnotationBlock.h"

#include <cstdlib>

namespace marovent {

const wchar_t AttachmentListSuffix[] = L".atts";
const wchar_t AttachmentCopySuffix[] = L".att";
const wchar_t CommentSuffix[] = L".comment";

namespace {

const size_t Sha256HexDigits = 64;

// The field of `line` that starts at `*at`, up to the next tab (or the line's
// end); *at moves past it.
std::string TakeField(const std::string& line, size_t* at)
{
    const size_t tab = line.find('\t', *at);
    const std::string field = line.substr(*at, tab == std::string::npos ? std::string::npos : tab - *at);
    *at = tab == std::string::npos ? line.size() : tab + 1;
    return field;
}

bool IsDecimal(const std::string& text)
{
    return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
}

std::wstring GetLastPart(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool ReadSmallFile(const std::wstring& path, DWORD most, std::string* bytes)
{
    bytes->clear();
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    LARGE_INTEGER size;
    bool whole = GetFileSizeEx(file, &size) && size.QuadPart <= most;
    if (whole && size.QuadPart > 0) {
        bytes->resize(static_cast<size_t>(size.QuadPart));
        DWORD read = 0;
        whole = ReadFile(file, &(*bytes)[0], static_cast<DWORD>(bytes->size()), &read, NULL) && read == bytes->size();
    }
    CloseHandle(file);
    if (!whole) {
        bytes->clear();
    }
    return whole;
}

bool WriteWholeFile(const std::wstring& path, const std::string& bytes, DWORD share)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, share, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const bool whole = bytes.empty() || (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                                                   NULL) && written == bytes.size());
    const DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(whole ? ERROR_SUCCESS : error);
    return whole;
}

std::wstring GetAttachmentCopyPath(const std::wstring& records, const DUMP_FACTS& facts, DWORD index)
{
    return GetMarkPath(records, facts, AttachmentCopySuffix) + std::to_wstring(index);
}

void ReadAttachmentCopies(const std::wstring& records, const DUMP_FACTS& facts, std::vector<ATTACHMENT_COPY>* copies)
{
    copies->clear();
    std::string list;
    if (records.empty() || !ReadSmallFile(GetMarkPath(records, facts, AttachmentListSuffix), MostAttachmentListBytes,
                                          &list)) {
        return;
    }
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find('\n', start);
        if (end == std::string::npos) {
            copies->clear();
            return;  // cut short
        }
        const std::string line = list.substr(start, end - start);
        start = end + 1;
        size_t at = 0;
        const std::string index = TakeField(line, &at);
        const std::string bytes = TakeField(line, &at);
        const std::string digest = TakeField(line, &at);
        const std::string error = TakeField(line, &at);
        const std::string source = line.substr(at);
        const bool copied = digest.size() == Sha256HexDigits &&
                            digest.find_first_not_of("0123456789abcdef") == std::string::npos;
        if (!IsDecimal(index) || !IsDecimal(bytes) || !IsDecimal(error) || source.empty() ||
            (!copied && digest != "-") || strtoul(index.c_str(), NULL, 10) >= MostAttachments) {
            copies->clear();
            return;
        }
        ATTACHMENT_COPY copy;
        copy.Source = FromUtf8(source);
        copy.Name = GetLastPart(copy.Source);
        copy.Bytes = copied ? strtoull(bytes.c_str(), NULL, 10) : 0;
        copy.Digest = copied ? digest : std::string();
        copy.Error = copied ? 0 : strtoul(error.c_str(), NULL, 10);
        copy.Copy = copied ? GetAttachmentCopyPath(records, facts, strtoul(index.c_str(), NULL, 10)) : std::wstring();
        copies->push_back(copy);
    }
}

std::string ReadCrashComment(const std::wstring& records, const DUMP_FACTS& facts)
{
    std::string comment;
    if (records.empty() || !ReadSmallFile(GetMarkPath(records, facts, CommentSuffix), LongestCrashComment, &comment)) {
        comment.clear();
    }
    return comment;
}

}  // namespace marovent
