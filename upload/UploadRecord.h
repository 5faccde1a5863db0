// What this user's applications have sent to their crash servers, kept in the
// user's own local application-data folder: never in the shared dump folder,
// which every local user writes, so nobody else can mark a dump as sent or make
// one go again. A dump is known by what its header and exception stream record
// (number, time, process, thread, code, size), so a number used again later is
// another dump.
#pragma once

#include "../reader/DumpReader.h"
#include "../reader/UserRecords.h"

#include <windows.h>

#include <string>
#include <vector>

namespace marovent {

// Uploads per application per day, failed tries included: a crash loop sends at
// most this many reports a day, while an application's occasional crashes all go.
const DWORD MostUploadsPerDay = 10;
// A dump whose upload failed (5xx, 408, 429, no answer) is tried again at the next
// start; from its second failure on, after a pause that doubles from an hour up
// to a day; after this many failures, no more (but on explicit request).
const DWORD MostUploadTries = 8;
const ULONGLONG FirstRetryPauseSeconds = 60 * 60;
const ULONGLONG SecondsPerDay = 24 * 60 * 60;  // the uploads' days are counted in UTC
const ULONGLONG LongestRetryPauseSeconds = SecondsPerDay;

// Withheld: met while the user's consent was revoked, never sent; awaiting: due,
// once the user gives consent. (A release before them reads neither line.)
enum UPLOAD_STATE { UploadAccepted, UploadRefused, UploadFailing, UploadWithheld, UploadAwaitingConsent };

// One dump's line of the record.
struct UPLOAD_ENTRY {
    std::string Key;
    UPLOAD_STATE State;
    DWORD Tries;              // failures so far
    ULONGLONG NextTry;        // seconds since 1970 (UTC) before which it waits
    std::string ReportId;     // the server's, once accepted
    // Why the last try was not accepted: the server's HTTP status, or where no
    // answer came, the network's error; both 0 when there was no try or it was
    // accepted. A line of its own ("cause"): a record that an earlier release
    // rewrites keeps every dump's line and loses only these.
    DWORD LastStatus;
    DWORD LastError;
};

// How many uploads an application made on one day.
struct UPLOAD_DAY {
    std::string Image;  // the application's key (MakeApplicationKey), UTF-8
    ULONGLONG Day;      // days since 1970 (UTC)
    DWORD Uploads;
};

struct UPLOAD_RECORD {
    std::vector<UPLOAD_ENTRY> Entries;
    std::vector<UPLOAD_DAY> Days;
};

// Reads the record (none yet is an empty one). Lines that do not parse are left
// out; the file is read within a bound.
void ReadUploadRecord(const std::wstring& folder, UPLOAD_RECORD* record);
// Writes the record whole, in place of the old one at once (a process ended
// part-way leaves the old one or the new one, never a mix). Entries whose dump's
// number names no file in the folder any more (`present`: the numbers that do;
// NULL when the folder could not be listed) and days before `today` are
// forgotten: the record never outgrows the folder. A dump that is there but could
// not be opened (held by another instance, being taken) keeps its entry.
bool WriteUploadRecord(const std::wstring& folder, const UPLOAD_RECORD& record,
                       const std::vector<DWORD>* present, ULONGLONG today);

// The record's entry of `key`; NULL when there is none.
UPLOAD_ENTRY* FindUploadEntry(UPLOAD_RECORD* record, const std::string& key);
const UPLOAD_ENTRY* FindUploadEntry(const UPLOAD_RECORD& record, const std::string& key);
// Uploads of the application `key` (MakeApplicationKey) on `day` so far.
DWORD CountUploads(const UPLOAD_RECORD& record, const std::string& key, ULONGLONG day);
void AddUpload(UPLOAD_RECORD* record, const std::string& key, ULONGLONG day);

// What became of the upload of the dump of `facts`, for the find record and the
// tool: `vouched`, whether the watcher vouched for it; its entry in `record`; and
// whether the uploads of today of its application (`application`, its key) are spent.
struct DUMP_UPLOAD {
    DWORD State;         // MAROVENT_UPLOAD_*
    DWORD Tries;
    ULONGLONG NextTry;   // seconds since 1970 (UTC); 0 for none
    std::string ReportId;
    DWORD LastStatus;    // the last try's HTTP status; 0 for none
    DWORD LastError;     // the last try's network error, where no answer came; 0 for none
};
DUMP_UPLOAD ViewDumpUpload(const UPLOAD_RECORD& record, bool vouched, const DUMP_FACTS& facts,
                           const std::string& application);

// Seconds since 1970 (UTC), now.
ULONGLONG GetUnixTime();

}  // namespace marovent
