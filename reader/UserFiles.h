// What this user's records hold of a dump besides the watcher's marks of what it
// wrote: the watcher's copies of the files the application attached, and the
// user's own words about the crash. Both lie in the marks' folder, named by the
// dump's key, so that they go with the dump's other marks once the dump is gone.
#pragma once

#include "DumpReader.h"

#include <windows.h>

#include <string>
#include <vector>

namespace marovent {

// One attached file as the watcher left it: the file the application named, and
// the copy of its newest bytes with that copy's digest, or why none was made.
struct ATTACHMENT_COPY {
    std::wstring Source;
    std::wstring Name;   // Source's last part
    std::wstring Copy;   // the copy's path; empty where none was made
    ULONGLONG Bytes;
    std::string Digest;  // the copy's SHA-256 as the watcher wrote it (lowercase hex)
    DWORD Error;         // why none was made; 0 for a copy
};

// The kinds of file, after the dump's key: the watcher's list of its copies (one
// line each: "<index>\t<bytes>\t<digest or ->\t<error>\t<source, UTF-8>"), each copy
// (the kind followed by its index), and the comment.
extern const wchar_t AttachmentListSuffix[];
extern const wchar_t AttachmentCopySuffix[];
extern const wchar_t CommentSuffix[];
// The longest list: a line per attachment, a path of at most 1024 bytes each.
const DWORD MostAttachmentListBytes = 32 * 1024;
const DWORD LongestCrashComment = 4096;

std::wstring GetAttachmentCopyPath(const std::wstring& records, const DUMP_FACTS& facts, DWORD index);
// The copies of the dump of `facts` that the watcher listed in `records`, in the
// order they were attached; none where it listed none (or a list that does not
// parse: a record folder is this user's own, but a file in it may be cut short).
void ReadAttachmentCopies(const std::wstring& records, const DUMP_FACTS& facts, std::vector<ATTACHMENT_COPY>* copies);

// The user's words about the dump of `facts` (UTF-8); empty for none.
std::string ReadCrashComment(const std::wstring& records, const DUMP_FACTS& facts);

// Reads the whole file `path` if it holds at most `most` bytes. False otherwise.
bool ReadSmallFile(const std::wstring& path, DWORD most, std::string* bytes);
// Writes `bytes` whole as the file `path`, in place of any before it, shared with
// `share` meanwhile. False (the system's error) where it could not.
bool WriteWholeFile(const std::wstring& path, const std::string& bytes, DWORD share = 0);

}  // namespace marovent
