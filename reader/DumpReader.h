// Reading the shared dump folder back. Every local user may create entries in it,
// so every name there is outside input: a planted link to a private file, a forged
// or truncated dump, a file still being written, another user's dump, a name
// swapped between two looks. A dump is only ever read through one handle that was
// opened without following a link and checked to be an ordinary file of its own
// lying directly in the folder; every read is bounded by the file's size.
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include <string>
#include <vector>

namespace marovent {

// One annotation of a dump, as the application set it (UTF-8).
struct ANNOTATION {
    std::string Key;
    std::string Value;
};

// One breadcrumb of a dump, as the application added it (UTF-8).
struct BREADCRUMB {
    ULONGLONG Time;  // FILETIME, UTC
    DWORD ThreadId;
    std::string Category;
    std::string Message;
};

// What one complete dump says of itself.
struct DUMP_FACTS {
    DWORD Number;             // n of MaroventTempFile<n>.dmp
    std::wstring Path;        // the folder's path and the name
    ULONGLONG Size;           // bytes
    DWORD TimeDateStamp;      // the header's, seconds since 1970 (UTC)
    DWORD ProcessId;          // 0 where the dump does not record it
    DWORD ThreadId;           // the thread the exception stream names
    DWORD ExceptionCode;
    ULONGLONG ExceptionAddress;
    // The exception's first parameters, as many as it has of them: for an access
    // violation, what the access was (0 read, 1 write, 8 execute) and its address.
    ULONG32 ExceptionParameterCount;
    ULONGLONG ExceptionParameters[2];
    std::wstring Module;      // the module holding the address; empty when none does
    ULONGLONG ModuleOffset;   // the address less that module's base
    std::wstring ProcessImage;  // the first module: the dumped process's executable
    std::vector<ANNOTATION> Annotations;  // only where ReadDumpAnnotations filled them
    std::vector<BREADCRUMB> Breadcrumbs;  // only where ReadDumpBreadcrumbs filled them, oldest first
};

// A folder of the system's, with a backslash at its end: the one the environment
// `variable` names, where it is an existing folder, or else the shell's `csidl`.
// Empty when neither can say.
std::wstring GetSystemFolderPath(const wchar_t* variable, int csidl);
// The machine-wide dump folder, wide; empty when the system cannot say.
std::wstring GetDumpFolderPathW();

// The number in a dump's file name, 0 for any other name.
DWORD ParseDumpNumber(const wchar_t* name);
// "MaroventTempFile<number>.dmp"
std::wstring MakeDumpName(DWORD number);

// Opens the entry `name` of `folder` for reading (and `extraAccess`), only when it
// is an ordinary file with one name, reached without following a link, lying
// directly in the folder, not open for writing by anybody, and (where the system
// shows owners) owned by this user or a group this user's token holds.
// INVALID_HANDLE_VALUE otherwise, with the last error set.
HANDLE OpenDumpEntry(const std::wstring& folder, const std::wstring& name, DWORD extraAccess);

// Exactly `bytes` from `offset`, which must lie within `fileSize`.
bool ReadAt(HANDLE file, ULONGLONG fileSize, ULONGLONG offset, void* buffer, DWORD bytes);
// A dump's header and stream directory, each stream checked to end within the
// file. False for anything that is no minidump.
bool ReadDumpDirectory(HANDLE file, ULONGLONG* fileSize, MINIDUMP_HEADER* header,
                       std::vector<MINIDUMP_DIRECTORY>* directory);
// A MINIDUMP_STRING (a module's name) at `rva`, within the file and its bound.
bool ReadDumpString(HANDLE file, ULONGLONG fileSize, RVA rva, std::wstring* text);
// The directory's entry of that stream type; NULL when it has none.
const MINIDUMP_DIRECTORY* FindStream(const std::vector<MINIDUMP_DIRECTORY>& directory, ULONG32 type);
// The module list of `moduleEntry`, its count bounded and within the stream.
bool ReadModuleList(HANDLE file, ULONGLONG fileSize, const MINIDUMP_DIRECTORY* moduleEntry,
                    std::vector<MINIDUMP_MODULE>* modules);

// One range of the dumped process's memory and where its bytes lie in the file.
struct MEMORY_RANGE {
    ULONGLONG Start;
    ULONGLONG Size;
    ULONGLONG FileOffset;
};
// Orders ranges by address.
bool IsRangeEarlier(const MEMORY_RANGE& a, const MEMORY_RANGE& b);
// The memory ranges of a dump (its Memory64ListStream, or its MemoryListStream
// where it has none), by address, empty ones left out. False unless every range
// lies within the file and all of them together hold no more bytes than the
// file (a real dump stores each byte once), and no address lies in two of them.
bool ReadMemoryRanges(HANDLE file, ULONGLONG fileSize, const std::vector<MINIDUMP_DIRECTORY>& directory,
                      std::vector<MEMORY_RANGE>* ranges);
// `bytes` of the dumped process's memory from `address`, which may run on from one
// range into the next where their addresses follow each other without a gap
// (Windows keeps the written and the untouched pages of an image's data as
// regions of their own). False where any of it is not in the dump.
bool ReadDumpMemory(HANDLE file, ULONGLONG fileSize, const std::vector<MEMORY_RANGE>& ranges, ULONGLONG address,
                    void* buffer, DWORD bytes);
// A window of a file that small reads are served from: a dump of many small
// records or ranges side by side (which any local user may write) is then read a
// window at a time, not a read of the system per record. What the window reads
// in all is bounded by twice the file's size; past that, each read goes to the
// file alone, so reads out of order cost no more than they would without it.
struct FILE_WINDOW {
    HANDLE File;
    ULONGLONG FileSize;
    std::vector<char> Bytes;
    ULONGLONG Offset;  // of the window's first byte in the file
    DWORD Filled;
    ULONGLONG Budget;  // bytes the window may still read
};
void OpenFileWindow(HANDLE file, ULONGLONG fileSize, FILE_WINDOW* window);
// Exactly `bytes` from `offset` of the window's file, as ReadAt reads them.
bool ReadThroughWindow(FILE_WINDOW* window, ULONGLONG offset, void* into, DWORD bytes);
// ReadThroughWindow for ReadDumpMemoryWith; `context` is the FILE_WINDOW.
bool ReadWindowBytes(void* context, ULONGLONG offset, void* buffer, DWORD bytes);

// The same, each piece of the file read by `read` (through a window of it, say).
typedef bool (*READ_FILE_BYTES)(void* context, ULONGLONG offset, void* buffer, DWORD bytes);
bool ReadDumpMemoryWith(READ_FILE_BYTES read, void* context, const std::vector<MEMORY_RANGE>& ranges,
                        ULONGLONG address, void* buffer, DWORD bytes);

// A block that an application keeps in its own memory for the readers of its
// dumps (the annotations, the breadcrumbs): its header's second signature word,
// the size of its entries and their most.
struct BLOCK_KIND {
    ULONG32 Signature2;
    ULONG32 EntrySize;
    ULONG32 MostEntries;
};
// Where such a block lies in a dump, with what it takes to read its entries.
struct DUMP_BLOCK {
    ULONGLONG FileSize;
    std::vector<MEMORY_RANGE> Ranges;
    ULONGLONG Address;    // the block's, in the dumped process
    ULONGLONG Entries;    // its first entry's
    ULONG32 EntryCount;   // within the kind's bound
};
// Finds the block of `kind` in the dump's memory of its modules (the executable's
// first), trusted only when it holds its own address and its count and entry size
// fit the kind. Costs time in proportion to the file's size whatever it holds:
// each byte of memory searched at most once. False when there is none.
bool FindDumpBlock(HANDLE file, const BLOCK_KIND& kind, DUMP_BLOCK* block);

// The annotations that the dumped application set (MaroventSetCrashAnnotation),
// found in the dump's memory of its modules and trusted only when the block holds
// its own address and every length and count fits its bounds and its memory.
// Costs time in proportion to the file's size whatever it holds: each byte of
// memory searched at most once, and one block read.
// Entries being written when the dump was taken are left out. False when the dump
// holds no such block (an application that set none, another program, a forged
// block): no annotations.
bool ReadDumpAnnotations(HANDLE file, std::vector<ANNOTATION>* annotations);

// A file that the dumped application attached (MaroventAddCrashAttachment): its
// full path, and how many of its newest bytes to copy.
struct ATTACHMENT_ORDER {
    std::wstring Path;
    DWORD MaxBytes;
};
// The files attached when the dump was written, found as annotations are; a bound
// past the largest is taken as the largest. False where the dump holds no list.
bool ReadDumpAttachments(HANDLE file, std::vector<ATTACHMENT_ORDER>* attachments);
// The same, and where the block lies in the dumped process (its size is the
// block's, at most LargestAnnotationBlock).
bool FindDumpAnnotations(HANDLE file, std::vector<ANNOTATION>* annotations, ULONGLONG* blockAddress);

// The breadcrumbs that the dumped application added (MaroventAddCrashBreadcrumb),
// oldest first, found as the annotations are, in a ring trusted only when it holds
// its own address, every whole entry's length fits its bound and its sequence its
// place in the ring, and no two share one. Entries being written when the dump was
// taken are left out. False (and none) for a dump without such a ring, or a
// forged one. `ringAddress` (may be NULL): where the ring lies in the process.
bool ReadDumpBreadcrumbs(HANDLE file, std::vector<BREADCRUMB>* breadcrumbs, ULONGLONG* ringAddress = NULL);

// Text for programs: `text` as a JSON string (every character outside printable
// ASCII as \uXXXX), and breadcrumbs as the JSON array that the tool prints and an
// upload sends: [{"time": "2026-12-14T10:11:12.345Z", "threadId": 1234,
// "category": "...", "message": "..."}], oldest first.
std::wstring FromUtf8(const std::string& text);
std::string JsonString(const std::wstring& text);
std::string FormatBreadcrumbTime(ULONGLONG time);
std::string FormatBreadcrumbsJson(const std::vector<BREADCRUMB>& breadcrumbs);

// The facts of the dump open at `file`, read within its size. False for anything
// that is not a complete dump: no minidump header, a stream directory or stream
// past the end, counts that do not fit, no exception stream or module list, or a
// full-memory dump without its memory list or with memory past the end.
bool ReadDumpFacts(HANDLE file, DUMP_FACTS* facts);

// A complete dump, held open through the handle that was checked.
struct OPEN_DUMP {
    HANDLE File;
    DUMP_FACTS Facts;
};

// Opens every complete dump in `folder` (with `extraAccess`, such as DELETE),
// newest first (by the header's time, then by number); the caller closes every
// handle. False when the folder cannot be read; the last error says why.
// `passedOver` (may be NULL): how many entries with a dump's name were not
// opened (links, other users' files, files being written, damaged dumps).
bool OpenDumps(const std::wstring& folder, DWORD extraAccess, std::vector<OPEN_DUMP>* dumps, DWORD* passedOver);
void CloseDumps(std::vector<OPEN_DUMP>* dumps);

// The numbers of every entry in `folder` with a dump's name, whatever it holds.
// False when the folder cannot be read.
bool ListDumpNumbers(const std::wstring& folder, std::vector<DWORD>* numbers);

// The facts of every complete dump in `folder`, as OpenDumps finds them.
bool ListDumps(const std::wstring& folder, std::vector<DUMP_FACTS>* dumps, DWORD* passedOver);

// How many of an application's dumps are kept: the newest, by the time their
// headers record (never by number: a freed number is used again), as many as fit
// both bounds, and always the newest one. 0 for a bound: none of that kind.
struct DUMP_RETENTION {
    DWORD MostDumps;
    ULONGLONG MostBytes;
};

// Deletes the dumps of `opened` (as OpenDumps opened them, with DELETE, and all of
// one application's) that `retention` does not keep, each through the handle
// that was checked, and closes them all. How many it deleted.
// `retention` is read once the folder has been read, and it is read and the dumps
// deleted inside `retentionGate` (a spin on one value), which whoever changes it
// holds too: a change made before that moment is the one pruned by.
DWORD PruneOpenDumps(std::vector<OPEN_DUMP>* opened,
                     const volatile DUMP_RETENTION* retention, volatile LONG* retentionGate);

// The last part of a path (after its last \\ or /).
std::wstring GetFileNamePart(const std::wstring& path);
// Whether two paths name the same file as the file system compares names:
// ordinally, without regard to case.
bool IsSamePath(const std::wstring& a, const std::wstring& b);

// Deletes the file behind `file` through that handle (opened with DELETE), never
// by name: the name may lead somewhere else by now.
bool DeleteThroughHandle(HANDLE file);

}  // namespace marovent
