// Reading a Breakpad text symbol file for one address: one pass over its lines,
// keeping only the FILE names and the records that hold the address.

#include "SymbolLookup.h"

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
// at the end of the file.
bool ReadLine(FILE* file, std::string* line)
{
    line->clear();
    char piece[4096];
    bool any = false;
    while (fgets(piece, sizeof(piece), file) != NULL) {
        any = true;
        const size_t length = strlen(piece);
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

bool FindSourceLocation(const std::wstring& path, unsigned long long offset, SOURCE_LOCATION* location)
{
    FILE* file = _wfopen(path.c_str(), L"rb");
    if (file == NULL) {
        return false;
    }
    std::map<unsigned long long, std::string> files;
    bool inFunction = false;       // the lines that follow are the holding function's
    bool found = false;
    unsigned long long fileNumber = 0;
    bool hasLine = false;
    unsigned long long bestPublic = 0;
    bool hasPublic = false;
    std::string publicName;
    std::string line;
    while (ReadLine(file, &line)) {
        unsigned long long fields[4];
        const char* text = line.c_str();
        if (strncmp(text, "FILE ", 5) == 0) {
            const char* name = ReadFields(text + 5, 10, fields, 1);
            if (name != NULL) {
                files[fields[0]] = name;
            }
            inFunction = false;
        } else if (strncmp(text, "FUNC ", 5) == 0) {
            const char* name = ReadFields(SkipMultiple(text + 5), 16, fields, 3);
            inFunction = !found && name != NULL && offset >= fields[0] && offset - fields[0] < fields[1];
            if (inFunction) {
                found = true;
                location->Function = name;
            }
        } else if (strncmp(text, "PUBLIC ", 7) == 0) {
            const char* name = ReadFields(SkipMultiple(text + 7), 16, fields, 2);
            if (name != NULL && fields[0] <= offset && (!hasPublic || fields[0] > bestPublic)) {
                hasPublic = true;
                bestPublic = fields[0];
                publicName = name;
            }
            inFunction = false;
        } else if (inFunction && !hasLine) {
            // A line record of the holding function: address, size, line, file
            // (any other record is no such line, and is passed over).
            const char* rest = ReadFields(text, 16, fields, 2);
            unsigned long long numbers[2];
            if (rest != NULL && ReadFields(rest, 10, numbers, 2) != NULL && offset >= fields[0] &&
                offset - fields[0] < fields[1]) {
                hasLine = true;
                location->Line = static_cast<unsigned long>(numbers[0]);
                fileNumber = numbers[1];
            }
        }
    }
    fclose(file);
    if (!found && hasPublic) {
        found = true;
        location->Function = publicName;
    }
    location->File.clear();
    if (found && hasLine && files.count(fileNumber) != 0) {
        location->File = files[fileNumber];
    } else {
        location->Line = 0;
    }
    return found;
}

}  // namespace marovent
