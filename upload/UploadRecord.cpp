// This user's record of uploads: one line per dump and per application's day,
// fields separated by tabs (no path, key or report id holds one).

#include "UploadRecord.h"

#include "../client/MaroventCrashHandoff.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace marovent {

namespace {

// Loads the tab-separated record file into an UPLOAD_RECORD, answers questions about it in memory
// and writes it back whole. ReadUploadRecord cuts the text into lines and ParseLine appends each
// recognised one to Entries or Days; WriteUploadRecord produces the same kinds of line and leaves
// out stale ones. The functions that find, count, add and view work on the loaded record alone, so
// a change made through them lasts only once WriteUploadRecord has stored it.
const wchar_t RecordName[] = L"uploads.txt";
const wchar_t NewRecordName[] = L"uploads.new";
// A record of every dump a folder can hold is far smaller: a longer file is not ours.
const DWORD MostRecordBytes = 4 * 1024 * 1024;
// FILETIME counts 100 ns ticks from 1601; 11644473600 seconds lie between that and 1970.
const ULONGLONG UnixEpochIn100ns = 11644473600ULL * 10000000ULL;
const ULONGLONG HundredNsPerSecond = 10000000ULL;

// Indexed by UPLOAD_STATE in both directions, so the order must match the enum's. The words are
// the file's format: changing one makes ParseLine drop the lines that hold the old word.
const char* StateNames[] = {"accepted", "refused", "failing", "withheld", "awaiting"};

// Keeps empty fields: n tabs always give n + 1 fields. A dump line with no report id ends in a tab
// and so still has the six fields ParseLine asks for.
std::vector<std::string> SplitFields(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

// Takes digits only, since _strtoui64 by itself would let through signs, leading spaces and
// trailing text. Twenty digits are the length of the largest 64-bit value; a twenty-digit number
// beyond it comes out as that maximum.
bool ParseNumber(const std::string& text, ULONGLONG* number)
{
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *number = _strtoui64(text.c_str(), NULL, 10);
    return true;
}

void ParseLine(const std::string& line, UPLOAD_RECORD* record)
{
    const std::vector<std::string> fields = SplitFields(line);
    ULONGLONG tries = 0;
    ULONGLONG next = 0;
    ULONGLONG day = 0;
    ULONGLONG uploads = 0;
    ULONGLONG status = 0;
    ULONGLONG error = 0;
    if (fields.size() == 6 && fields[0] == "dump" && !fields[1].empty() && ParseNumber(fields[3], &tries) &&
        ParseNumber(fields[4], &next) && tries <= MostUploadTries) {
        UPLOAD_ENTRY entry;
        entry.Key = fields[1];
        entry.Tries = static_cast<DWORD>(tries);
        entry.NextTry = next;
        entry.ReportId = fields[5];
        entry.LastStatus = 0;
        entry.LastError = 0;
        // A state word that matches no name adds no entry, so the line is dropped.
        for (int state = UploadAccepted; state <= UploadAwaitingConsent; ++state) {
            if (fields[2] == StateNames[state]) {
                entry.State = static_cast<UPLOAD_STATE>(state);
                record->Entries.push_back(entry);
            }
        }
    } else if (fields.size() == 4 && fields[0] == "day" && !fields[1].empty() && ParseNumber(fields[2], &day) &&
               ParseNumber(fields[3], &uploads) && uploads <= MAXDWORD) {
        UPLOAD_DAY entry = {fields[1], day, static_cast<DWORD>(uploads)};
        record->Days.push_back(entry);
    } else if (fields.size() == 4 && fields[0] == "cause" && ParseNumber(fields[2], &status) &&
               ParseNumber(fields[3], &error) && status <= MAXDWORD && error <= MAXDWORD) {
        // It follows its dump's line.
        if (!record->Entries.empty() && record->Entries.back().Key == fields[1]) {
            // The key was compared first because a dropped dump line leaves an earlier dump as the
            // last entry, and its cause must not land there.
            record->Entries.back().LastStatus = static_cast<DWORD>(status);
            record->Entries.back().LastError = static_cast<DWORD>(error);
        }
    }
}

}  // namespace

ULONGLONG GetUnixTime()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // A clock set before 1970 gives 0, where the unsigned subtraction would wrap to a huge time.
    return ticks > UnixEpochIn100ns ? (ticks - UnixEpochIn100ns) / HundredNsPerSecond : 0;
}

// The old contents of `record` go first, so a file that is missing, empty, too long or cannot be
// opened leaves an empty record.
void ReadUploadRecord(const std::wstring& folder, UPLOAD_RECORD* record)
{
    record->Entries.clear();
    record->Days.clear();
    // Writing is not shared, so the bytes cannot change between taking the size and reading them.
    HANDLE file = CreateFileW((folder + L"\\" + RecordName).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    LARGE_INTEGER size;
    std::string text;
    if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart <= MostRecordBytes) {
        text.resize(static_cast<size_t>(size.QuadPart));
        DWORD read = 0;
        if (!ReadFile(file, &text[0], static_cast<DWORD>(text.size()), &read, NULL)) {
            read = 0;
        }
        // Cut to what was really read, or the zero bytes from the first resize would be parsed as
        // text.
        text.resize(read);
    }
    CloseHandle(file);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a line feed still counts: its end is the text's end, and the next
        // start lies past it, which ends the loop.
        end = end == std::string::npos ? text.size() : end;
        ParseLine(text.substr(start, end - start), record);
        start = end + 1;
    }
}

bool WriteUploadRecord(const std::wstring& folder, const UPLOAD_RECORD& record,
                       const std::vector<DWORD>* present, ULONGLONG today)
{
    std::string text;
    // The longest pair, 10 digits, a tab and 20 digits, takes 32 bytes with its terminator.
    char numbers[64];
    for (size_t i = 0; i < record.Entries.size(); ++i) {
        const UPLOAD_ENTRY& entry = record.Entries[i];
        // The key begins with the dump's number.
        const DWORD number = strtoul(entry.Key.c_str(), NULL, 10);
        const bool kept = present == NULL || std::find(present->begin(), present->end(), number) != present->end();
        if (!kept) {
            continue;
        }
        snprintf(numbers, sizeof(numbers), "%lu\t%llu", static_cast<unsigned long>(entry.Tries),
                 static_cast<unsigned long long>(entry.NextTry));
        text += "dump\t" + entry.Key + "\t" + StateNames[entry.State] + "\t" + numbers + "\t" + entry.ReportId + "\n";
        // Must directly follow its dump's line, because ParseLine gives a cause only to the entry
        // read last.
        if (entry.LastStatus != 0 || entry.LastError != 0) {
            snprintf(numbers, sizeof(numbers), "%lu\t%lu", static_cast<unsigned long>(entry.LastStatus),
                     static_cast<unsigned long>(entry.LastError));
            text += "cause\t" + entry.Key + "\t" + numbers + "\n";
        }
    }
    for (size_t i = 0; i < record.Days.size(); ++i) {
        const UPLOAD_DAY& day = record.Days[i];
        // Only earlier days go; a day after `today`, as when the clock was set back, is kept.
        if (day.Day < today) {
            continue;
        }
        snprintf(numbers, sizeof(numbers), "%llu\t%lu", static_cast<unsigned long long>(day.Day),
                 static_cast<unsigned long>(day.Uploads));
        text += "day\t" + day.Image + "\t" + numbers + "\n";
    }
    // The result is not checked: the folder usually exists already, and if it could not be made,
    // opening the new file fails below.
    CreateDirectoryW(folder.c_str(), NULL);
    const std::wstring newPath = folder + L"\\" + NewRecordName;
    HANDLE file = CreateFileW(newPath.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    // An empty record skips WriteFile, and 0 written bytes equal its size, so it still replaces
    // the old file. The flush comes before the rename so that the record's name never passes to
    // contents not yet on disk.
    const bool whole = (text.empty() || WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, NULL)) &&
                       written == text.size() && FlushFileBuffers(file);
    // Closed before the move: the handle shares nothing, so the file could not be renamed while it
    // is open.
    CloseHandle(file);
    // The new record takes the old one's place in one step.
    return whole && MoveFileExW(newPath.c_str(), (folder + L"\\" + RecordName).c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

// The pointer leads into Entries, so adding or removing an entry may leave it dangling.
const UPLOAD_ENTRY* FindUploadEntry(const UPLOAD_RECORD& record, const std::string& key)
{
    for (size_t i = 0; i < record.Entries.size(); ++i) {
        if (record.Entries[i].Key == key) {
            return &record.Entries[i];
        }
    }
    return NULL;
}

UPLOAD_ENTRY* FindUploadEntry(UPLOAD_RECORD* record, const std::string& key)
{
    return const_cast<UPLOAD_ENTRY*>(FindUploadEntry(*record, key));
}

// An entry in the record decides the state whatever `vouched` says; `vouched` matters only for a
// dump without one.
DUMP_UPLOAD ViewDumpUpload(const UPLOAD_RECORD& record, bool vouched, const DUMP_FACTS& facts,
                           const std::string& application)
{
    DUMP_UPLOAD view = {MAROVENT_UPLOAD_NOT_TRIED, 0, 0, std::string(), 0, 0};
    const UPLOAD_ENTRY* entry = FindUploadEntry(record, MakeUploadKey(facts));
    if (entry != NULL) {
        view.State = entry->State == UploadAccepted          ? MAROVENT_UPLOAD_ACCEPTED
                     : entry->State == UploadRefused         ? MAROVENT_UPLOAD_REFUSED
                     : entry->State == UploadWithheld        ? MAROVENT_UPLOAD_WITHHELD
                     : entry->State == UploadAwaitingConsent ? MAROVENT_UPLOAD_AWAITING_CONSENT
                                                             : MAROVENT_UPLOAD_FAILING;
        view.Tries = entry->Tries;
        // Fields that mean nothing in the entry's state are blanked, so a caller sees a next try
        // only while failing and a report id only once accepted.
        view.NextTry = entry->State == UploadFailing ? entry->NextTry : 0;
        view.ReportId = entry->State == UploadAccepted ? entry->ReportId : std::string();
        view.LastStatus = entry->State != UploadAccepted ? entry->LastStatus : 0;
        view.LastError = entry->State != UploadAccepted ? entry->LastError : 0;
    } else if (!vouched) {
        view.State = MAROVENT_UPLOAD_NOT_VOUCHED;
    }
    // Only a dump that could still be sent can be throttled; the other states stand. With
    // MostUploadsPerDay at 10, nine uploads today leave the state alone and the tenth turns it to
    // throttled, while Tries and NextTry keep the entry's values.
    const bool due = view.State == MAROVENT_UPLOAD_NOT_TRIED || view.State == MAROVENT_UPLOAD_FAILING;
    // Whole days by integer division: 1700000000 seconds fall on day 19675.
    const ULONGLONG today = GetUnixTime() / SecondsPerDay;
    if (due && CountUploads(record, application, today) >= MostUploadsPerDay) {
        view.State = MAROVENT_UPLOAD_THROTTLED;
    }
    return view;
}

DWORD CountUploads(const UPLOAD_RECORD& record, const std::string& image, ULONGLONG day)
{
    for (size_t i = 0; i < record.Days.size(); ++i) {
        if (record.Days[i].Day == day && record.Days[i].Image == image) {
            return record.Days[i].Uploads;
        }
    }
    return 0;
}

// Counts up the existing line of this application and day before adding one, because CountUploads
// stops at the first match and would miss uploads kept in a second line.
void AddUpload(UPLOAD_RECORD* record, const std::string& image, ULONGLONG day)
{
    for (size_t i = 0; i < record->Days.size(); ++i) {
        if (record->Days[i].Day == day && record->Days[i].Image == image) {
            ++record->Days[i].Uploads;
            return;
        }
    }
    UPLOAD_DAY entry = {image, day, 1};
    record->Days.push_back(entry);
}

}  // namespace marovent
