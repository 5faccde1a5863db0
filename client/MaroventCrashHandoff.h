// Crash hand-off for the Marovent application: one call at start-up, and from
// then on every crash of the process becomes a dump through MaroventAppWatcher.exe.
//
//   #include <MaroventCrashHandoff.h>
//   int main()
//   {
//       if (!MaroventInstallCrashHandoff(NULL)) {  // the watcher lies next to our .exe
//           // No crash dumps for this process (the watcher is missing).
//       }
//       ...
//   }
//
// The watcher process is made ready in the background from install on (install
// itself returns at once), suspended, and ends with this process when it is never
// needed. At a crash the failing thread's exception record and
// context are published in the section "Local\MaroventFileMappingObject", the
// watcher is let run and waited for (a bounded time: the process never hangs), and
// the process then ends with the crash's exception code. A watcher that has gone
// before the crash, or that is refused beside another watcher, is replaced by one
// started then. Only the first crash is handed off when several threads fail at
// once; the others, and an exit on another thread, wait for it.
#pragma once

// A C interface: every call is extern "C" with Win32's own calling convention
// (WINAPI), results are BOOL, and only Win32's C types are used, so that C and
// every language that calls C functions can use it, whatever the compiler's
// default convention.
#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

// Exception codes for crashes that raise no structured exception. The record then
// holds the failing thread's context as captured at that point and no parameters.
#define MAROVENT_EXCEPTION_ABORT 0xE0A00001UL         // abort() / SIGABRT
#define MAROVENT_EXCEPTION_TERMINATE 0xE0A00002UL     // std::terminate, e.g. an uncaught C++ exception (MinGW)
#define MAROVENT_EXCEPTION_PURE_VIRTUAL 0xE0A00003UL  // a pure virtual function was called
// Codes of dumps of a process that goes on; the record names the thread and its
// context, no crash.
#define MAROVENT_EXCEPTION_REQUESTED 0xE0A00004UL  // MaroventWriteDump: the calling thread at the call
#define MAROVENT_EXCEPTION_HANG 0xE0A00005UL       // a hang dump: the hung thread where it stood

// How long a watched window may leave messages unanswered before its hang dump,
// when the caller gives 0: Windows itself shows a window as "Not Responding" after
// 5 s. Slow user interfaces may want more.
#define MAROVENT_DEFAULT_UNRESPONSIVE_MS 5000UL

// Creates the hand-off section, installs the crash handlers and has the watcher
// made ready in the background: install returns without waiting for it, and a
// crash before it is ready waits for it. `watcherPath` may be NULL:
// MaroventAppWatcher.exe (in a 64-bit application, MaroventAppWatcher64.exe) next
// to this process's executable is used; a relative path is taken against the
// current folder now.
//
// TRUE: a watcher can be started (the file is a Windows program) and the section
// is made or shared, so crashes of this process from now on are handed to a
// watcher. Where this process runs in a job that Windows before 8 cannot nest
// and that lets no child leave, the watcher is started at the crash instead of
// being kept ready.
// Every instance of the application in a Windows session shares the session's
// hand-off section (the first makes it, the others open it) and takes its turn in
// it through a hand-off lock; a crash waits for each instance's hand-off ahead of
// it at most one whole hand-off and a start, up to three instances ahead.
// FALSE, leaving nothing behind, when no watcher can ever be started (the file is
// missing, is a folder, or its headers are not a Windows program's of this
// application's architecture: a 32-bit application never starts the 64-bit
// watcher, nor the reverse), or when the
// hand-off section cannot be made or shared (the session's section or lock
// belongs to another account, or to the other kind of token of this one: an
// elevated and a normal instance never share). The process then crashes as it
// would without the call.
// Calling it again after success takes back the unhandled-exception filter and
// the abort, terminate and pure virtual call hooks that another component (a UI
// toolkit, a run time, a third-party DLL) may have put in their place since, and
// returns TRUE: call it again after loading such a component. Calls from several
// threads at once are safe: one installs, the others get its result.
// Install also has the system hand this process's faults in timer callbacks and
// window procedures to its filter rather than swallow them, and registers
// MaroventWerHelper.dll (next to the watcher) with the system's error reporting,
// which hands it the crashes that reach no handler in the process (fast fail);
// neither changes its result.
BOOL WINAPI MaroventInstallCrashHandoffW(LPCWSTR watcherPath);
// The same, with the path in the system's ANSI code page, which cannot spell every
// folder name (a per-user install under a user name in another script): prefer
// the wide call, or NULL, which finds the watcher by its wide path.
BOOL WINAPI MaroventInstallCrashHandoffA(LPCSTR watcherPath);
#ifdef UNICODE
#define MaroventInstallCrashHandoff MaroventInstallCrashHandoffW
#else
#define MaroventInstallCrashHandoff MaroventInstallCrashHandoffA
#endif

// Undoes install, for a DLL that is about to be unloaded (a plug-in) or an
// application that hands its crashes to something else from now on. It takes the
// hand-off first (waiting for a requested or hang dump being written): a crash on
// another thread that came first keeps it, and uninstall returns FALSE; one that
// comes after goes to the filter or hook that was there before install, and a
// request after it returns FALSE. Then it gives back the unhandled-exception filter
// and the abort, terminate and pure virtual call hooks, each only while it is still
// ours (one that another component set since install stays), ends the window
// watches, the ready watcher and the library's own thread, releases its handle
// and view of the section (other instances keep theirs) and withdraws the
// error-reporting helper's registration for this process. A crash afterwards is
// this process's own business, as before install.
// TRUE when it was installed and now is not; FALSE when nothing was installed, and
// once a crash holds the hand-off (its hand-off goes on). Install works again after it.
// From DllMain: allowed on DLL_PROCESS_DETACH when FreeLibrary unloads the DLL
// (lpReserved NULL), even right after install; it returns within a moment under the
// loader lock, and none of the library's threads runs in the unloaded DLL. Not at the
// process's exit (lpReserved non-NULL), where there is nothing to give back, and no
// other call of this library from DllMain.
BOOL WINAPI MaroventUninstallCrashHandoff(void);

// Whether the watcher is ready for a crash (made, and waiting suspended), waiting
// at most `waitMs` while it is being made. TRUE only then. FALSE before a
// successful install, while it is still being made, and where it cannot be kept
// ready (see install, or the file could not be started after all): a crash then
// waits for a watcher started at the crash. For applications that want to log
// it; a crash never needs this call.
BOOL WINAPI MaroventCrashHandoffReady(DWORD waitMs);

// A full-memory dump of this process now, while it goes on: the dump's exception
// stream names the calling thread, stopped at this call, with the code
// MAROVENT_EXCEPTION_REQUESTED. The calling thread waits while the dump is written;
// the other threads run on, except while the system's dump writer stops them to
// read them.
// TRUE when a watcher ran to its end with this request's record within the bound
// (the same 10 minutes as a crash's). The watcher writes the dump whenever it can:
// it tells nobody when it cannot (no room on the volume, no access to the dump
// folder), so TRUE does not promise a file. FALSE when no watcher finished in
// time, before a successful install, and at once once a crash has been claimed.
// Requests from several threads are written one after the other; a crash
// meanwhile waits for the dump being written, then is handed off.
BOOL WINAPI MaroventWriteDump(void);

// A dump naming the thread `threadId` of this process, stopped where it stands,
// with the code MAROVENT_EXCEPTION_HANG: the thread is suspended for its context
// and the dump, then resumed. TRUE and FALSE as for MaroventWriteDump; FALSE also,
// at once, for the calling thread itself and for a thread of another process.
BOOL WINAPI MaroventWriteHangDump(DWORD threadId);

// Watches `window` (of this process) from a thread of its own: when it has not
// answered messages for `unresponsiveMs` (0: MAROVENT_DEFAULT_UNRESPONSIVE_MS), one
// hang dump of the window's thread is written, and another only after the window
// has answered again. The watch ends when the window is destroyed, at uninstall,
// and once a crash has been claimed. TRUE when the watch has started; FALSE when
// it cannot be (before install, a window of another process, no thread).
BOOL WINAPI MaroventWatchWindow(HWND window, DWORD unresponsiveMs);

// Annotations: keys and values that travel with every dump of this process (crash,
// requested and hang dumps alike), to sort crashes by release, channel, document,
// plug-in set or the user's last command. They are kept in this library's own
// memory, which every full-memory dump holds; MaroventFindCrashDumps and
// MaroventDumpInfo.exe read them back. Every local user may read a dump: put no
// secret (password, token, personal data) in one. Install sets "prod" and "ver"
// to the executable's ProductName and ProductVersion (its version resource's)
// where the application set neither key: the product and version that crash
// servers group by (an upload sends them under each common server's names too).
// They give way to the application's own keys in a full table.
#define MAROVENT_MOST_ANNOTATIONS 64UL
#define MAROVENT_LONGEST_ANNOTATION_KEY 64UL      // bytes of UTF-8, without the terminator
#define MAROVENT_LONGEST_ANNOTATION_VALUE 1024UL  // bytes of UTF-8, without the terminator

// Sets `key` to `value` (both UTF-8, terminated); a later call with the same key
// replaces the value, a NULL value removes the key (TRUE whether or not it was
// set). FALSE, with nothing changed, for a NULL or empty key, a key or value longer
// than its bound, or a full table. Callable before install and from any thread; a
// dump taken at any moment shows each key with its old value, its new one, or not
// at all (an entry being written), never a mix, even of a key removed and set
// again meanwhile. A few microseconds; no heap.
BOOL WINAPI MaroventSetCrashAnnotation(LPCSTR key, LPCSTR value);

// Breadcrumbs: what the application was doing in the moments before a dump (a
// command run, a document opened, a request sent, a warning logged), the newest
// MAROVENT_MOST_BREADCRUMBS of them, each with its time and thread, in every dump
// of this process. Kept in this library's own memory as annotations are; every
// local user may read a dump: put no secret in one.
#define MAROVENT_MOST_BREADCRUMBS 100UL
#define MAROVENT_LONGEST_BREADCRUMB_CATEGORY 32UL  // bytes of UTF-8, without the terminator
#define MAROVENT_LONGEST_BREADCRUMB_MESSAGE 256UL  // bytes of UTF-8, without the terminator

// Records one event (UTF-8, terminated; `category` may be NULL) with the time (UTC)
// and the calling thread's id. Text longer than its bound is cut at a character's
// boundary. FALSE for a NULL message. Callable before install and from any thread
// at once; never waits for another thread and allocates nothing. A dump taken at
// any moment shows each breadcrumb whole or not at all, in the order they were
// added, the newest MAROVENT_MOST_BREADCRUMBS at most.
BOOL WINAPI MaroventAddCrashBreadcrumb(LPCSTR category, LPCSTR message);

// Attachments: files of the application's (its log, its settings) whose newest
// bytes travel with every dump written from then on (crash, requested and hang
// dumps alike), until removed. At each dump, once it is written, the watcher
// copies each file's newest `maxBytes` (the whole file where it is smaller),
// reading it while the application may go on writing, renaming or deleting it,
// into this user's own records folder, never into the shared dump folder (a log
// may hold what only this user may read); the upload sends each copy as the file
// part "attachment_<file name>". A file that is missing or locked, or on a share
// that does not answer within MAROVENT_ATTACHMENT_COPY_MS for all of them, is
// listed as not copied; the dump is never delayed or lost by one.
#define MAROVENT_MOST_ATTACHMENTS 16UL
#define MAROVENT_DEFAULT_ATTACHMENT_BYTES (1UL << 20)  // maxBytes 0
#define MAROVENT_LARGEST_ATTACHMENT_BYTES (8UL << 20)
#define MAROVENT_ATTACHMENT_COPY_MS 5000UL

// Adds the file `path` (made a full path at the call, against the current
// folder; it need not exist yet), its newest `maxBytes` to be copied (0: the
// default); the same path again changes its bound. No file is read at the call.
// FALSE, with nothing changed, for a NULL or empty path, one longer than 1024
// bytes of UTF-8 as a full path (ERROR_FILENAME_EXCED_RANGE), a bound over the
// largest (ERROR_INVALID_PARAMETER), or 16 files already (ERROR_NO_MORE_ITEMS).
// Callable before install and from any thread; no heap.
BOOL WINAPI MaroventAddCrashAttachment(LPCWSTR path, DWORD maxBytes);
// Removes the file `path` names (as a full path, without regard to case): dumps
// from then on carry it no more. FALSE with ERROR_NOT_FOUND for one not added.
BOOL WINAPI MaroventRemoveCrashAttachment(LPCWSTR path);

// Reading the dump folder back: at the next start, to learn that the application
// crashed, what crashed, and to take its dumps away. Every entry of that folder
// is outside input (every local user may create names in it): a dump is only read
// through one handle opened without following a link, checked to be an ordinary
// file of its own lying directly in the folder and owned by this user's own SID
// (where the system shows owners), and parsed within its size, in time that grows
// with its size alone. A file still being written is passed over; a truncated or
// forged one, or a full-memory dump without its memory, is skipped.

// Kinds of dump, by their exception code.
#define MAROVENT_DUMP_CRASH 1UL      // any other code: the process ended with it
#define MAROVENT_DUMP_REQUESTED 2UL  // MAROVENT_EXCEPTION_REQUESTED
#define MAROVENT_DUMP_HANG 3UL       // MAROVENT_EXCEPTION_HANG

// One annotation of a dump, UTF-8, as the application set it.
typedef struct MAROVENT_ANNOTATION {
    LPCSTR Key;
    LPCSTR Value;
} MAROVENT_ANNOTATION;

// One breadcrumb of a dump, UTF-8, as the application added it.
typedef struct MAROVENT_BREADCRUMB {
    FILETIME Time;      // when it was added (UTC)
    DWORD ThreadId;     // the thread that added it
    LPCSTR Category;    // "" where none was given
    LPCSTR Message;
} MAROVENT_BREADCRUMB;

// One attachment of a dump (MaroventAddCrashAttachment), as the watcher copied it.
typedef struct MAROVENT_ATTACHMENT {
    LPCWSTR Name;      // the file's name, its path's last part
    LPCWSTR Source;    // the file the application named
    LPCWSTR Copy;      // the watcher's copy, in this user's records folder; "" where none was made
    ULONGLONG Bytes;   // the copy's size
    DWORD Error;       // why no copy was made (the system's error; WAIT_TIMEOUT: the bound passed); 0 for a copy
} MAROVENT_ATTACHMENT;

// One dump of this application. The strings are valid during the callback only.
typedef struct MAROVENT_CRASH_DUMP {
    DWORD Number;               // n of MaroventTempFile<n>.dmp
    LPCWSTR Path;               // its full path
    ULONGLONG Size;             // bytes
    FILETIME Written;           // when it was written (UTC), from the dump's header
    DWORD ProcessId;            // the dumped process; 0 where the dump does not say
    DWORD ThreadId;             // the crashed (requesting, hung) thread
    DWORD ExceptionCode;
    ULONGLONG ExceptionAddress;
    LPCWSTR Module;             // full path of the module holding the address; "" when none
    ULONGLONG ModuleOffset;     // the address less that module's base
    DWORD Kind;                 // MAROVENT_DUMP_CRASH, _REQUESTED or _HANG
    DWORD AnnotationCount;      // the annotations set when the dump was written
    const MAROVENT_ANNOTATION* Annotations;
    LPCSTR UploadId;            // the crash server's report id (UTF-8); "" until it accepted the dump
    DWORD BreadcrumbCount;      // the breadcrumbs of the moments before the dump, oldest first
    const MAROVENT_BREADCRUMB* Breadcrumbs;
    DWORD UploadState;          // MAROVENT_UPLOAD_NOT_TRIED, ... (below), as this user's record has it
    DWORD UploadTries;          // failed tries so far
    FILETIME UploadNextTry;     // a failing dump's: no start tries it before then (UTC; zero: the next start)
    BOOL Seen;                  // MaroventDidLastRunCrash has reported it (or a later crash with it)
    DWORD UploadStatus;         // a failing or refused dump's last HTTP status; 0 where no answer came
    DWORD UploadError;          // where no answer came: the network's error (ERROR_WINHTTP_*); else 0
    DWORD AttachmentCount;      // the files attached when the dump was written
    const MAROVENT_ATTACHMENT* Attachments;
    LPCSTR Comment;             // the user's own words (MaroventSetCrashComment, UTF-8); "" for none
} MAROVENT_CRASH_DUMP;

// What became of a dump's upload (MAROVENT_CRASH_DUMP.UploadState).
#define MAROVENT_UPLOAD_NOT_TRIED 0UL    // due at the next upload (once a server is named)
#define MAROVENT_UPLOAD_ACCEPTED 1UL     // the server took it: UploadId is its report id
#define MAROVENT_UPLOAD_REFUSED 2UL      // refused for good (400, 413, 422), or rewritten since it was written
#define MAROVENT_UPLOAD_FAILING 3UL      // tried and failed: UploadTries, UploadNextTry
#define MAROVENT_UPLOAD_THROTTLED 4UL    // due, but the application's 10 uploads of the day are spent
#define MAROVENT_UPLOAD_NOT_VOUCHED 5UL  // written before uploads came, or by no watcher of this user: never sent
#define MAROVENT_UPLOAD_AWAITING_CONSENT 6UL  // due once the user gives consent (MAROVENT_UPLOAD_REQUIRE_CONSENT)
#define MAROVENT_UPLOAD_WITHHELD 7UL          // met while the user's consent was revoked: never sent

// Did the last run of this application crash? TRUE once per crash: when this
// application has a crash dump (not a requested or hang dump) in the dump folder
// that no earlier call reported, with the newest such dump's number in *number
// (may be NULL); every one there is then reported, so the next call says FALSE
// until the next crash (across instances too: each crash to one call only).
// FALSE with ERROR_SUCCESS when there is none new; FALSE with the system's error
// when the folder cannot be read (ERROR_PATH_NOT_FOUND: no dump was ever written).
// Needs no install; call it at start, before or after install.
BOOL WINAPI MaroventDidLastRunCrash(DWORD* number);

// Called once for each dump; FALSE stops the walk.
typedef BOOL(CALLBACK* MAROVENT_CRASH_DUMP_CALLBACK)(const MAROVENT_CRASH_DUMP* dump, PVOID context);

// Calls `callback` once for each complete dump in the dump folder that was written
// of this application, newest first. A dump is this application's when its
// executable is this process's (full paths compared without regard to case), or,
// where this executable's version resource names a ProductName, when its
// executable has the same file name and the same ProductName: the application
// installed into another folder (an update, a versioned folder) still finds its
// dumps, and two applications of one file name stay apart by their products.
// Retention, the daily upload bound, the upload record and MaroventDidLastRunCrash
// go by the same. Needs no install. Returns how many
// it reported; 0 with GetLastError() ERROR_SUCCESS when there are none, and 0 with
// the system's error when the folder cannot be read (ERROR_PATH_NOT_FOUND: no
// dump was ever written on this machine).
DWORD WINAPI MaroventFindCrashDumps(MAROVENT_CRASH_DUMP_CALLBACK callback, PVOID context);

// Copies dump `number` to `destinationPath`, a file that must not exist yet (it
// is created new, never through a link), from the very handle that was checked,
// then deletes the dump from the shared folder through that same handle. Acts
// only on a dump that MaroventFindCrashDumps would report. TRUE when both were
// done; FALSE, with nothing changed in either place, otherwise.
BOOL WINAPI MaroventTakeCrashDump(DWORD number, LPCWSTR destinationPath);

// Deletes dump `number` from the shared folder, through the handle that was
// checked. Acts only on a dump that MaroventFindCrashDumps would report.
BOOL WINAPI MaroventDeleteCrashDump(DWORD number);

// The user's own words about dump `number` of this application (what they were
// doing; UTF-8, terminated, at most MAROVENT_LONGEST_CRASH_COMMENT bytes), kept in
// this user's records folder and sent with the dump's upload as the field
// "comments" (in place of an annotation of that name); NULL or "" removes them.
// Shown by the find record and MaroventDumpInfo.exe. FALSE, with nothing changed,
// for a dump that is not this application's (ERROR_FILE_NOT_FOUND), one its crash
// server has accepted already (ERROR_ALREADY_EXISTS), a text too long
// (ERROR_BUFFER_OVERFLOW) or not UTF-8 (ERROR_NO_UNICODE_TRANSLATION). Needs no install.
#define MAROVENT_LONGEST_CRASH_COMMENT 4096UL
BOOL WINAPI MaroventSetCrashComment(DWORD number, LPCSTR text);

// How many of this application's dumps the shared folder keeps. Every crash leaves
// a full-memory dump, and an application that crashes at every start (a bad
// update, a broken plug-in) would otherwise fill the disk: at every install the
// library deletes, in the background, this application's dumps beyond the newest
// MAROVENT_DEFAULT_KEPT_DUMPS and beyond MAROVENT_DEFAULT_KEPT_BYTES in all (newest
// by the time each dump records, the newest one always kept; crash, requested and
// hang dumps alike). Only dumps that MaroventFindCrashDumps would report are ever
// deleted: never another application's or another user's, a link, a file that is
// no dump, or a dump still being written.
#define MAROVENT_DEFAULT_KEPT_DUMPS 10UL
#define MAROVENT_DEFAULT_KEPT_BYTES (2ULL << 30)

// Changes the retention for this process, before or after install: at most
// `maxDumps` dumps and `maxBytes` bytes in all; 0 for either means no bound of
// that kind, both 0 turns pruning off. A prune already under way (install's own)
// goes by it unless it has finished reading the folder. Always TRUE.
BOOL WINAPI MaroventSetDumpRetention(DWORD maxDumps, ULONGLONG maxBytes);

// Applies the retention now (no install needed); how many dumps it deleted.
DWORD WINAPI MaroventPruneCrashDumps(void);

// Sending dumps to the team: a small dump of each crash, with its annotations,
// uploaded to the crash server the application names. Nothing is ever sent until
// it names one, and asking its user's consent first is the application's part: a
// reduced dump holds the top of every thread's stack, which may hold personal
// data, and the annotations go as they were set.

// Writes the reduced dump of dump `number` to `destinationPath`, a file that must
// not exist yet (created new, never through a link): a valid minidump of the same
// process and exception with the system and process information, every thread's
// context and the top of its stack (at most MAROVENT_REDUCED_STACK_BYTES each), the
// modules with their debug records (what a server finds symbols by), the unloaded
// modules, the memory around each thread's instruction and the exception's
// address, and the annotations. Tens to hundreds of KB for an ordinary process,
// however large the full dump; never more than MAROVENT_REDUCED_DUMP_MAX_BYTES.
// Acts only on a dump that MaroventFindCrashDumps would report, read through the
// handle that was checked. TRUE when written; FALSE, with nothing left behind,
// otherwise. The dump stays in the folder.
#define MAROVENT_REDUCED_STACK_BYTES (64UL * 1024)
#define MAROVENT_REDUCED_DUMP_MAX_BYTES (16UL * 1024 * 1024)
BOOL WINAPI MaroventReduceCrashDump(DWORD number, LPCWSTR destinationPath);

// The flags of MaroventSetUploadServer. 0: the defaults (gzip-compressed).
#define MAROVENT_UPLOAD_UNCOMPRESSED 0x1UL  // for servers that do not take Content-Encoding: gzip
// While wiring up a server, never in a shipped application: no daily bound, no
// pauses between failed tries, no last try (a dead server is then tried at every
// start and call). Failures still count towards the day's uploads.
#define MAROVENT_UPLOAD_DEVELOPMENT 0x2UL
// Nothing is sent while this user's consent (MaroventSetUploadConsent) is unknown:
// the dumps wait, and go once it is given.
#define MAROVENT_UPLOAD_REQUIRE_CONSENT 0x4UL

// Names the crash server (an http:// or https:// URL; NULL stops uploading). From
// then on every install uploads, on a thread of its own (install returns at once;
// uninstall and exit do not wait for it), this application's dumps that the server
// has not accepted yet, newest first: each as its reduced dump in a POST of
// multipart/form-data, the dump in the file part "upload_file_minidump" and every
// annotation a field of its own name, the body gzip-compressed
// (Content-Encoding: gzip) unless the flags say otherwise. A 2xx answer accepts
// it only when its whole body is a report id: a plain token (letters, digits and
// -_.:, at most 128 characters), "CrashID=<id>", or a JSON object's "id" (or
// "crash_id", "_rxid"); any other 2xx body (an HTML page, a sentence, nothing) is
// a failure. Only 400, 413 and 422 refuse it for good. Anything else (any other
// 4xx, 5xx, a redirect, which is never followed, no answer within the bounds) is
// a failure, tried again at the next start, from its second failure on after a
// pause that doubles from an hour up to a day (or as long as Retry-After asks, at
// most a day); after 8 failures only on request.
// At most 10 uploads per application per day, failed ones included. What was
// accepted is kept in this user's own application-data folder, so that no dump is
// sent twice, to this server or another. Call it before install. FALSE, with
// nothing changed, for another scheme or unknown flags.
BOOL WINAPI MaroventSetUploadServer(LPCWSTR url, DWORD flags);

// The user's answer on sending crash reports, kept for this user and this
// application (the find call's: its executable's path, or its file name with its
// product name) across starts and instances. While it is revoked nothing is sent,
// with or without MAROVENT_UPLOAD_REQUIRE_CONSENT, and every dump an upload meets
// then is withheld for good (MAROVENT_UPLOAD_WITHHELD: never sent, even once
// consent is given again); revoking during an upload stops it before its next
// dump (a request under way ends as it would). While it is unknown, a server named
// with MAROVENT_UPLOAD_REQUIRE_CONSENT gets nothing: those dumps wait
// (MAROVENT_UPLOAD_AWAITING_CONSENT) and go once it is given. An upload that sent
// nothing for want of consent fails with ERROR_CANCELLED. Needs no install. FALSE
// for another value (ERROR_INVALID_PARAMETER) or where the record cannot be written.
#define MAROVENT_CONSENT_UNKNOWN 0UL
#define MAROVENT_CONSENT_GIVEN 1UL
#define MAROVENT_CONSENT_REVOKED 2UL
BOOL WINAPI MaroventSetUploadConsent(DWORD consent);
DWORD WINAPI MaroventGetUploadConsent(void);

// A filter of the application's, which sees each dump an upload is about to send:
// called on the upload's thread, once for each such dump, never on the crash path
// and with no lock of this library's held (it may call the library, show a window
// and take its time: the request's bounds start after it). `dump` is the find
// record of the dump as it will be sent (its annotations and breadcrumbs as the
// watcher vouched for them); `fields` what will go with it, changed only through
// MaroventSetUploadField during the call. It answers MAROVENT_UPLOAD_SEND,
// MAROVENT_UPLOAD_DROP (never sent: withheld, as the find record then shows) or
// MAROVENT_UPLOAD_LATER (not now: asked again at the next upload; no try and no
// daily upload spent); any other answer is taken as LATER. A C callback that must
// not throw; a crash inside it is the application's own, dumped like any other.
// Inside it, an upload call fails at once with ERROR_BUSY (the find call works).
// NULL removes it. Needs no install.
#define MAROVENT_UPLOAD_SEND 0UL
#define MAROVENT_UPLOAD_DROP 1UL
#define MAROVENT_UPLOAD_LATER 2UL
typedef struct MAROVENT_UPLOAD_FIELDS MAROVENT_UPLOAD_FIELDS;
typedef DWORD(CALLBACK* MAROVENT_UPLOAD_FILTER)(const MAROVENT_CRASH_DUMP* dump, MAROVENT_UPLOAD_FIELDS* fields,
                                                PVOID context);
BOOL WINAPI MaroventSetUploadFilter(MAROVENT_UPLOAD_FILTER filter, PVOID context);
// Replaces or adds the form field `name` (UTF-8, the bounds of an annotation; the
// "breadcrumbs" field up to 64 KiB, "comments" up to MAROVENT_LONGEST_CRASH_COMMENT)
// or, with a NULL value, removes it: an annotation, "breadcrumbs", "comments", or
// an attachment's part ("attachment_<file name>", removed only). The dump's own
// bytes never change: "upload_file_minidump" is refused (ERROR_ACCESS_DENIED), and
// the reduced dump still holds the annotations and breadcrumbs it was vouched with.
// FALSE, with nothing changed, for NULL fields or name, a bound passed
// (ERROR_BUFFER_OVERFLOW), or an attachment's part given a value.
BOOL WINAPI MaroventSetUploadField(MAROVENT_UPLOAD_FIELDS* fields, LPCSTR name, LPCSTR value);

// A logger of the application's: called with one line (UTF-8, no line break) for
// each dump an upload tries (accepted with its report id, refused, failed with
// the server's status or the network's error and the next try, not sent and why)
// and each failure of an upload pass, once the pass has ended; and for each call
// of the library's that fails: "MaroventTakeCrashDump: failed: error 87 (the
// system's words)". Not for MaroventSetCrashAnnotation and
// MaroventAddCrashBreadcrumb nor the MaroventCrashHandoffReady poll.
// The logger is a C callback: it must not throw (an exception cannot be caught
// across modules on x86). It is called one line at a time, never from the crash
// path, never with a lock of the library's held and never under the loader lock
// (a call that fails in a DllMain logs its line at the next call that logs
// outside one), on the thread whose line found no other being handed over: no
// call of the library's waits for a logger that is running on another thread;
// its line waits in a queue of 128 and is handed over in that thread's turn (past
// that, lines are dropped and a line says how many). The logger may call the
// library, uploads included (those calls run, or fail at once with ERROR_BUSY;
// never wait for the logger); their own failures get no line.
// Once MaroventSetLogger returns, the old logger is no longer called (it waits for
// a call under way on another thread: a logger must not wait for a thread that
// sets the logger). NULL: none, and the lines still waiting go. FALSE with
// ERROR_BUSY when called from inside the logger.
typedef void(CALLBACK* MAROVENT_LOG_CALLBACK)(LPCSTR line, PVOID context);
BOOL WINAPI MaroventSetLogger(MAROVENT_LOG_CALLBACK callback, PVOID context);

// Uploads now, as install does, and waits for it (no install needed): every dump
// not yet accepted, whatever pause an earlier failure set (refused ones never),
// within the daily bound. One upload at a time runs in the process: a call during
// install's upload waits for it, and counts what it accepted (call it before an
// application that may exit at once returns from main: install's upload runs in
// the background, and exit ends it). Returns how many the server accepted, and sets
// GetLastError: ERROR_SUCCESS when every dump that was due was accepted (0 and
// ERROR_SUCCESS: nothing was due); otherwise the cause for the newest one that
// was not: ERROR_INVALID_DATA the server refused it for good (400, 413, 422),
// ERROR_BAD_NET_RESP it answered without a report id (a 5xx, 403, a page),
// ERROR_NOT_ENOUGH_QUOTA the day's 10 uploads were spent, or the network's own
// error where no answer came (WinHTTP's, such as ERROR_WINHTTP_CANNOT_CONNECT,
// 12029; WAIT_TIMEOUT when the whole request's bound passed). 0 with
// ERROR_NOT_READY when no server was named, and with ERROR_BUSY when a request
// given up at its bound still holds its server (under Wine, whose WinHTTP
// cannot be cancelled): nothing more is sent until it has ended.
DWORD WINAPI MaroventUploadCrashDumps(void);

#ifdef __cplusplus
}
#endif
