// Reading a Breakpad text symbol file as Breakpad's processor reads it: one pass
// over its lines into records sorted for lookup, every count bounded.

#include "SymbolLookup.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace marovent {

namespace {

// A line longer than this (a C++ name of pages) is read in pieces: only its start
// is kept, which holds the fields and the start of the name.
const size_t LongestKeptLine = 64 * 1024;

// The next line of `file` without its end, at most LongestKeptLine of it. False
// at the end of the file. `bytesLeft`: how much of the file may still be read;
// none is read once it is used up.
bool ReadLine(FILE* file, std::string* line, unsigned long long* bytesLeft)
{
    line->clear();
    char piece[4096];
    bool any = false;
    while (*bytesLeft > 0 && fgets(piece, sizeof(piece), file) != NULL) {
        any = true;
        const size_t length = strlen(piece);
        *bytesLeft -= length < *bytesLeft ? length : *bytesLeft;
        if (line->size() < LongestKeptLine) {
            line->append(piece, length);
        }
        if (length > 0 && piece[length - 1] == '\n') {
            break;
        }
    }
    while (!line->empty() && ((*line)[line->size() - 1] == '\n' || (*line)[line->size() - 1] == '\r')) {
        line->erase(line->size() - 1);
    }
    return any;
}

// Reads `count` hexadecimal (or decimal) fields from `text`, each followed by a
// space; the rest of the line after them. NULL where a field is missing.
const char* ReadFields(const char* text, int base, unsigned long long* fields, int count)
{
    for (int i = 0; i < count; ++i) {
        char* end = NULL;
        fields[i] = strtoull(text, &end, base);
        if (end == text || (*end != ' ' && *end != '\0')) {
            return NULL;
        }
        text = *end == ' ' ? end + 1 : end;
    }
    return text;
}

// A FUNC or PUBLIC record's text after the keyword, past the optional "m ".
const char* SkipMultiple(const char* text)
{
    return strncmp(text, "m ", 2) == 0 ? text + 2 : text;
}

}  // namespace

std::wstring MakeSymbolFilePath(const std::wstring& folder, const std::string& debugFile, const std::string& debugId)
{
    if (debugFile.empty() || debugFile == "." || debugFile == ".." ||
        debugFile.find_first_of("\\/:") != std::string::npos || debugId.empty() ||
        debugId.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
        return std::wstring();
    }
    std::string stem = debugFile;
    const size_t dot = stem.rfind('.');
    if (dot != std::string::npos && dot != 0) {
        stem.erase(dot);
    }
    // The names are the dump's bytes; each one is a character of the path as it is
    // (a Latin-1 reading: names outside ASCII find no file, and no other file).
    const std::string tail = "\\" + debugFile + "\\" + debugId + "\\" + stem + ".sym";
    std::wstring path = folder;
    for (size_t i = 0; i < tail.size(); ++i) {
        path += static_cast<wchar_t>(static_cast<unsigned char>(tail[i]));
    }
    return path;
}

namespace {

// Later rows of one INIT record applied at most: a function has a row for each
// change of its frame (tens), and a forged INIT over the whole module with rows
// at every byte must not make each lookup read them all.
const size_t MostCallFrameRows = 4096;

// The text after `count` space-separated words of `text`; NULL where it has fewer.
const char* SkipWords(const char* text, int count)
{
    for (int i = 0; i < count; ++i) {
        const char* space = strchr(text, ' ');
        if (space == NULL) {
            return NULL;
        }
        text = space + 1;
    }
    return text;
}

// A word of digits, with an optional leading minus.
bool IsNumberWord(const char* text)
{
    const char* digits = *text == '-' ? text + 1 : text;
    if (!isdigit(static_cast<unsigned char>(*digits))) {
        return false;
    }
    while (isdigit(static_cast<unsigned char>(*digits))) {
        ++digits;
    }
    return *digits == ' ' || *digits == '\0';
}

// One word of a record as a number; false where it is none.
bool ReadWord(const char* word, int base, long long* value)
{
    char* end = NULL;
    *value = base == 10 ? strtoll(word, &end, 10) : static_cast<long long>(strtoull(word, &end, 16));
    return end != word && (*end == ' ' || *end == '\0');
}

// INLINE <depth> <call line> [<call file>] <origin> (<address> <size>)+: with the
// call's file where the words after the keyword are of an even count.
void ParseInline(const char* text, SYMBOL_FUNCTION* function, unsigned long* lastDepth)
{
    std::vector<const char*> words;
    for (const char* word = text; word != NULL && *word != '\0' &&
                                  words.size() <= 4 + 2 * MostInlineRangesPerFunction;) {
        words.push_back(word);
        const char* space = strchr(word, ' ');
        word = space != NULL ? space + 1 : NULL;
    }
    const bool hasFile = words.size() % 2 == 0;
    const size_t first = hasFile ? 4 : 3;
    long long depth = 0;
    long long callLine = 0;
    long long callFile = -1;
    long long origin = 0;
    if (words.size() < 5 || !ReadWord(words[0], 10, &depth) || !ReadWord(words[1], 10, &callLine) ||
        (hasFile && !ReadWord(words[2], 10, &callFile)) || !ReadWord(words[first - 1], 10, &origin) || depth < 0 ||
        callLine < 0) {
        return;
    }
    // Each call follows the one it was inlined into, as Breakpad's processor
    // wants them: one deeper than the last stored is left out.
    if (static_cast<unsigned long long>(depth) > DeepestInlining ||
        static_cast<unsigned long>(depth) > *lastDepth + 1) {
        return;
    }
    *lastDepth = static_cast<unsigned long>(depth);
    const size_t record = function->Inlines.empty() ? 0 : function->Inlines.back().Record + 1;
    for (size_t w = first; w + 1 < words.size() && function->Inlines.size() < MostInlineRangesPerFunction; w += 2) {
        long long start = 0;
        long long size = 0;
        if (!ReadWord(words[w], 16, &start) || !ReadWord(words[w + 1], 16, &size)) {
            return;
        }
        SYMBOL_INLINE range;
        range.Start = static_cast<unsigned long long>(start);
        range.Size = static_cast<unsigned long long>(size);
        range.Depth = static_cast<unsigned long>(depth);
        range.CallLine = static_cast<unsigned long>(callLine);
        range.CallFile = static_cast<long>(callFile);
        range.Origin = static_cast<long>(origin);
        range.Record = record;
        if (range.Size != 0 && range.Start + range.Size > range.Start) {
            function->Inlines.push_back(range);
        }
    }
}

template <typename RECORD>
bool RecordStartsEarlier(const RECORD& a, const RECORD& b)
{
    return a.Start < b.Start;
}

bool CfiStartsEarlier(const CFI_RECORD& a, const CFI_RECORD& b)
{
    return a.Address < b.Address;
}

// Sorts `records` by start and leaves out any that begins within the one before.
template <typename RECORD>
void KeepApart(std::vector<RECORD>* records)
{
    std::stable_sort(records->begin(), records->end(), RecordStartsEarlier<RECORD>);
    size_t kept = 0;
    for (size_t r = 0; r < records->size(); ++r) {
        if (kept == 0 || (*records)[r].Start - (*records)[kept - 1].Start >= (*records)[kept - 1].Size) {
            if (kept != r) {
                (*records)[kept] = std::move((*records)[r]);
            }
            ++kept;
        }
    }
    records->resize(kept);
}

// How many of `records` (in the order of `key`) begin at or below `offset`,
// found by halving.
template <typename RECORD, typename KEY>
size_t CountAtOrBelow(const std::vector<RECORD>& records, unsigned long long offset, KEY key)
{
    size_t low = 0;
    size_t high = records.size();
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (key(records[middle]) <= offset) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

// The last record of `records` (by start) that begins at or below `offset`; NULL
// for none.
template <typename RECORD>
const RECORD* FindAtOrBelow(const std::vector<RECORD>& records, unsigned long long offset)
{
    const size_t count = CountAtOrBelow(records, offset, [](const RECORD& record) { return record.Start; });
    return count == 0 ? NULL : &records[count - 1];
}

bool RecordHolds(unsigned long long start, unsigned long long size, unsigned long long offset)
{
    return offset >= start && offset - start < size;
}

// Innermost first: a narrower range lies within a wider one, and of two equal
// ones the later record was inlined into the earlier.
bool IsInlineInner(const SYMBOL_INLINE* a, const SYMBOL_INLINE* b)
{
    return a->Size != b->Size ? a->Size < b->Size : a->Record > b->Record;
}

}  // namespace

bool LoadModuleSymbols(const std::wstring& path, MODULE_SYMBOLS* symbols)
{
    FILE* file = _wfopen(path.c_str(), L"rb");
    if (file == NULL) {
        return false;
    }
    *symbols = MODULE_SYMBOLS();
    std::vector<CFI_RECORD> rows;
    std::map<unsigned long long, std::string> publics;
    SYMBOL_FUNCTION* function = NULL;  // the one the line and INLINE records that follow are of
    unsigned long lastDepth = 0;
    unsigned long long bytesLeft = LargestSymbolFileBytes;
    std::string line;
    while (ReadLine(file, &line, &bytesLeft)) {
        unsigned long long fields[4];
        const char* text = line.c_str();
        if (strncmp(text, "FILE ", 5) == 0) {
            const char* name = ReadFields(text + 5, 10, fields, 1);
            if (name != NULL && symbols->Files.count(static_cast<long>(fields[0])) == 0) {
                symbols->Files[static_cast<long>(fields[0])] = name;
            }
        } else if (strncmp(text, "INLINE_ORIGIN ", 14) == 0) {
            const char* name = ReadFields(text + 14, 10, fields, 1);
            // The older form names a file before the name.
            name = name != NULL && IsNumberWord(name) ? SkipWords(name, 1) : name;
            if (name != NULL) {
                symbols->Origins[static_cast<long>(fields[0])] = name;
            }
        } else if (strncmp(text, "INLINE ", 7) == 0) {
            if (function != NULL) {
                ParseInline(text + 7, function, &lastDepth);
            }
        } else if (strncmp(text, "FUNC ", 5) == 0) {
            const char* name = ReadFields(SkipMultiple(text + 5), 16, fields, 3);
            function = NULL;
            if (name != NULL && fields[1] != 0 && fields[0] + fields[1] > fields[0]) {
                symbols->Functions.emplace_back();
                function = &symbols->Functions.back();
                function->Start = fields[0];
                function->Size = fields[1];
                function->Name = name;
                lastDepth = static_cast<unsigned long>(-1);
            }
        } else if (strncmp(text, "PUBLIC ", 7) == 0) {
            const char* name = ReadFields(SkipMultiple(text + 7), 16, fields, 2);
            if (name != NULL && fields[0] != 0) {
                publics.insert(std::make_pair(fields[0], std::string(name)));
            }
            function = NULL;
        } else if (strncmp(text, "STACK CFI INIT ", 15) == 0) {
            const char* rules = ReadFields(text + 15, 16, fields, 2);
            if (rules != NULL && fields[1] != 0 && fields[0] + fields[1] > fields[0]) {
                symbols->CfiStarts.push_back(CFI_RECORD{fields[0], fields[1], rules});
            }
        } else if (strncmp(text, "STACK CFI ", 10) == 0) {
            const char* rules = ReadFields(text + 10, 16, fields, 1);
            if (rules != NULL) {
                rows.push_back(CFI_RECORD{fields[0], 0, rules});
            }
        } else if (function != NULL) {
            const char* rest = ReadFields(text, 16, fields, 2);
            unsigned long long numbers[2];
            if (rest != NULL && ReadFields(rest, 10, numbers, 2) != NULL && fields[1] != 0 &&
                fields[0] + fields[1] > fields[0]) {
                function->Lines.push_back(SYMBOL_LINE{fields[0], fields[1], static_cast<unsigned long>(numbers[0]),
                                                      static_cast<long>(numbers[1])});
            }
        }
    }
    fclose(file);
    // Pointers into the list are gone from here on: it is sorted.
    KeepApart(&symbols->Functions);
    for (size_t f = 0; f < symbols->Functions.size(); ++f) {
        KeepApart(&symbols->Functions[f].Lines);
    }
    for (const auto& entry : publics) {
        symbols->Publics.push_back(SYMBOL_PUBLIC{entry.first, entry.second});
    }
    std::stable_sort(symbols->CfiStarts.begin(), symbols->CfiStarts.end(), CfiStartsEarlier);
    size_t kept = 0;
    for (size_t c = 0; c < symbols->CfiStarts.size(); ++c) {
        const CFI_RECORD& record = symbols->CfiStarts[c];
        if (kept == 0 || record.Address - symbols->CfiStarts[kept - 1].Address >= symbols->CfiStarts[kept - 1].Size) {
            symbols->CfiStarts[kept++] = record;
        }
    }
    symbols->CfiStarts.resize(kept);
    // One row per address, the last of the file's.
    std::stable_sort(rows.begin(), rows.end(), CfiStartsEarlier);
    for (size_t r = 0; r < rows.size(); ++r) {
        if (!symbols->CfiRows.empty() && symbols->CfiRows.back().Address == rows[r].Address) {
            symbols->CfiRows.back() = rows[r];
        } else {
            symbols->CfiRows.push_back(rows[r]);
        }
    }
    return true;
}

bool LookUpSymbols(const MODULE_SYMBOLS& symbols, unsigned long long offset, std::vector<SYMBOL_FRAME>* frames)
{
    if (frames != NULL) {
        frames->clear();
    }
    const SYMBOL_FUNCTION* function = FindAtOrBelow(symbols.Functions, offset);
    if (function != NULL && RecordHolds(function->Start, function->Size, offset)) {
        if (frames == NULL) {
            return true;
        }
        SYMBOL_FRAME outer = {function->Name, std::string(), 0};
        const SYMBOL_LINE* line = FindAtOrBelow(function->Lines, offset);
        if (line != NULL && RecordHolds(line->Start, line->Size, offset)) {
            const auto file = symbols.Files.find(line->File);
            outer.File = file != symbols.Files.end() ? file->second : std::string();
            outer.Line = line->Line;
        }
        std::vector<const SYMBOL_INLINE*> inlines;
        for (size_t i = 0; i < function->Inlines.size(); ++i) {
            if (RecordHolds(function->Inlines[i].Start, function->Inlines[i].Size, offset)) {
                inlines.push_back(&function->Inlines[i]);
            }
        }
        std::stable_sort(inlines.begin(), inlines.end(), IsInlineInner);
        // Each inlined frame shows the line it stands at: the innermost the line
        // record's, each outer one the call site of the one inside it, and the
        // function the call site of the outermost.
        SYMBOL_FRAME at = outer;
        for (size_t i = 0; i < inlines.size() && i < DeepestInlining; ++i) {
            const auto origin = symbols.Origins.find(inlines[i]->Origin);
            frames->push_back(SYMBOL_FRAME{origin != symbols.Origins.end() ? origin->second : "<name omitted>",
                                           at.File, at.Line});
            const auto file = symbols.Files.find(inlines[i]->CallFile);
            at.File = file != symbols.Files.end() ? file->second : outer.File;
            at.Line = inlines[i]->CallLine;
        }
        outer.File = at.File;
        outer.Line = at.Line;
        frames->push_back(outer);
        return true;
    }
    const size_t publics =
        CountAtOrBelow(symbols.Publics, offset, [](const SYMBOL_PUBLIC& symbol) { return symbol.Address; });
    const SYMBOL_PUBLIC* below = publics == 0 ? NULL : &symbols.Publics[publics - 1];
    if (below == NULL || (function != NULL && below->Address <= function->Start)) {
        return false;
    }
    if (frames != NULL) {
        frames->push_back(SYMBOL_FRAME{below->Name, std::string(), 0});
    }
    return true;
}

bool FindCallFrameRules(const MODULE_SYMBOLS& symbols, unsigned long long offset, std::string* rules)
{
    const size_t starts =
        CountAtOrBelow(symbols.CfiStarts, offset, [](const CFI_RECORD& record) { return record.Address; });
    if (starts == 0 || !RecordHolds(symbols.CfiStarts[starts - 1].Address, symbols.CfiStarts[starts - 1].Size,
                                    offset)) {
        return false;
    }
    const CFI_RECORD& start = symbols.CfiStarts[starts - 1];
    *rules = start.Rules;
    const auto first = std::lower_bound(symbols.CfiRows.begin(), symbols.CfiRows.end(), start, CfiStartsEarlier);
    size_t applied = 0;
    for (auto row = first; row != symbols.CfiRows.end() && row->Address <= offset && applied < MostCallFrameRows;
         ++row, ++applied) {
        *rules += " " + row->Rules;
    }
    return true;
}

bool FindSourceLocation(const std::wstring& path, unsigned long long offset, SOURCE_LOCATION* location)
{
    MODULE_SYMBOLS symbols;
    std::vector<SYMBOL_FRAME> frames;
    if (!LoadModuleSymbols(path, &symbols) || !LookUpSymbols(symbols, offset, &frames)) {
        return false;
    }
    // The innermost frame: the call inlined there, where there is one.
    location->Function = frames[0].Function;
    location->File = frames[0].File;
    location->Line = frames[0].File.empty() ? 0 : frames[0].Line;
    return true;
}

}  // namespace marovent
