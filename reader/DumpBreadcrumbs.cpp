// Finding an application's breadcrumbs in a dump of it: the ring lies in the
// memory of the module that linked the library, found as the annotation block is
// (each byte of memory searched at most once), and trusted entry by entry as
// little as the block.

#include "DumpReader.h"

#include "../handoff/BreadcrumbRing.h"

#include <algorithm>
#include <cstdio>

namespace marovent {

namespace {

// A whole entry and where it stands in the order they were added.
struct WHOLE_ENTRY {
    ULONG Ticket;
    LONG Distance;  // its ticket less the first whole one's, as tickets climb through their round
    BREADCRUMB Breadcrumb;
};

// How far `ticket` lies from `first` in the order tickets are taken: from the
// last ticket they start again at 1, so half a round ahead or behind at most.
LONG GetTicketDistance(ULONG ticket, ULONG first)
{
    LONGLONG distance = static_cast<LONGLONG>(ticket) - first;
    if (distance > static_cast<LONGLONG>(LastBreadcrumbTicket / 2)) {
        distance -= LastBreadcrumbTicket;
    } else if (distance < -static_cast<LONGLONG>(LastBreadcrumbTicket / 2)) {
        distance += LastBreadcrumbTicket;
    }
    return static_cast<LONG>(distance);
}

bool IsAddedEarlier(const WHOLE_ENTRY& a, const WHOLE_ENTRY& b)
{
    return a.Distance < b.Distance;
}

// Tickets of whole entries lie within this of one another in any ring a writer
// left: a ring's worth of tickets, and as many again passed over. More is forged.
const LONG WidestTicketSpread = 1 << 19;

}  // namespace

bool ReadDumpBreadcrumbs(HANDLE file, std::vector<BREADCRUMB>* breadcrumbs, ULONGLONG* ringAddress)
{
    breadcrumbs->clear();
    const BLOCK_KIND kind = {BreadcrumbSignature2, sizeof(BREADCRUMB_ENTRY), MostBreadcrumbs};
    DUMP_BLOCK ring;
    if (!FindDumpBlock(file, kind, &ring) || ring.EntryCount != MostBreadcrumbs) {
        return false;
    }
    std::vector<BREADCRUMB_ENTRY> entries(MostBreadcrumbs);
    if (!ReadDumpMemory(file, ring.FileSize, ring.Ranges, ring.Entries, &entries[0],
                        static_cast<DWORD>(entries.size() * sizeof(BREADCRUMB_ENTRY)))) {
        return false;
    }
    std::vector<WHOLE_ENTRY> whole;
    for (ULONG32 i = 0; i < MostBreadcrumbs; ++i) {
        const BREADCRUMB_ENTRY& entry = entries[i];
        const ULONG sequence = static_cast<ULONG>(entry.Begin);
        // Never written, or being written when the dump was taken: left out.
        if (entry.Begin != entry.End || sequence == 0 || (sequence & 1) != 0) {
            continue;
        }
        // A writer puts ticket t (1 to the last) in entry t % MostBreadcrumbs, and
        // its sequence is 2t.
        const ULONG ticket = sequence / 2;
        if (entry.CategoryLength > LongestBreadcrumbCategory || entry.MessageLength > LongestBreadcrumbMessage ||
            ticket > LastBreadcrumbTicket || ticket % MostBreadcrumbs != i) {
            return false;  // forged
        }
        WHOLE_ENTRY added;
        added.Ticket = ticket;
        added.Distance = whole.empty() ? 0 : GetTicketDistance(ticket, whole[0].Ticket);
        added.Breadcrumb.Time = (static_cast<ULONGLONG>(entry.TimeHigh) << 32) | entry.TimeLow;
        added.Breadcrumb.ThreadId = entry.ThreadId;
        added.Breadcrumb.Category.assign(entry.Category, entry.CategoryLength);
        added.Breadcrumb.Message.assign(entry.Message, entry.MessageLength);
        whole.push_back(added);
    }
    std::sort(whole.begin(), whole.end(), IsAddedEarlier);
    for (size_t i = 0; i < whole.size(); ++i) {
        if ((i > 0 && whole[i].Distance == whole[i - 1].Distance) ||
            static_cast<LONGLONG>(whole[i].Distance) - whole[0].Distance > WidestTicketSpread) {
            return false;  // two entries of one ticket, or tickets no writer leaves: forged
        }
    }
    for (size_t i = 0; i < whole.size(); ++i) {
        breadcrumbs->push_back(whole[i].Breadcrumb);
    }
    if (ringAddress != NULL) {
        *ringAddress = ring.Address;
    }
    return true;
}

std::wstring FromUtf8(const std::string& text)
{
    if (text.empty()) {
        return std::wstring();
    }
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), NULL, 0);
    std::wstring wide(length > 0 ? static_cast<size_t>(length) : 0, L'\0');
    if (length > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &wide[0], length);
    }
    return wide;
}

std::string JsonString(const std::wstring& text)
{
    std::string json = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c == L'"' || c == L'\\') {
            json += '\\';
            json += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            json += static_cast<char>(c);
        } else {
            char escape[8];
            snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(c));
            json += escape;
        }
    }
    return json + "\"";
}

std::string FormatBreadcrumbTime(ULONGLONG time)
{
    FILETIME when;
    when.dwLowDateTime = static_cast<DWORD>(time);
    when.dwHighDateTime = static_cast<DWORD>(time >> 32);
    SYSTEMTIME utc;
    char text[32] = "";
    if (FileTimeToSystemTime(&when, &utc)) {
        snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", utc.wYear, utc.wMonth, utc.wDay,
                 utc.wHour, utc.wMinute, utc.wSecond, utc.wMilliseconds);
    }
    return text;
}

std::string FormatBreadcrumbsJson(const std::vector<BREADCRUMB>& breadcrumbs)
{
    std::string json = "[";
    for (size_t i = 0; i < breadcrumbs.size(); ++i) {
        const BREADCRUMB& b = breadcrumbs[i];
        char thread[16];
        snprintf(thread, sizeof(thread), "%lu", static_cast<unsigned long>(b.ThreadId));
        json += std::string(i == 0 ? "" : ", ") + "{\"time\": \"" + FormatBreadcrumbTime(b.Time) +
                "\", \"threadId\": " + thread + ", \"category\": " + JsonString(FromUtf8(b.Category)) +
                ", \"message\": " + JsonString(FromUtf8(b.Message)) + "}";
    }
    return json + "]";
}

}  // namespace marovent
