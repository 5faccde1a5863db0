// The tool's lookup of one address in a Breakpad symbol file: the function that
// holds it and the line record that holds it, or else the nearest public name
// below it; nothing below the first.

#include "../../symbols/SymbolLookup.h"
#include "../TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

TEST(SymbolLookup, NamesTheRecordThatHoldsTheAddress)
{
    // Functions with several line records, public names with no size (a build
    // without DWARF, or code between the functions), in the order a symbol file
    // keeps them, and a FUNC of the "m" kind (code folded into one).
    const std::string symbols =
        "MODULE windows x86 0123456789ABCDEF0123456789ABCDEF1 Tiny.pdb\n"
        "FILE 0 C:\\src\\tiny.cpp\n"
        "FILE 1 C:\\src\\other.h\n"
        "FUNC 1000 30 4 Parse(int)\n"
        "1000 8 10 0\n"
        "1008 18 12 0\n"
        "1020 10 7 1\n"
        "FUNC m 2000 10 0 Folded()\n"
        "2000 10 20 0\n"
        "PUBLIC 1000 0 Parse(int)\n"
        "PUBLIC 3000 0 LowerPublic\n"
        "PUBLIC 3400 0 NearerPublic\n"
        "PUBLIC 5000 0 AbovePublic\n"
        "STACK CFI INIT 1000 30 .cfa: $esp 4 + .ra: .cfa -4 + ^\n";
    const std::string path = GetProgramFolder() + "\\lookup-test.sym";
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(static_cast<FILE*>(NULL), file);
    ASSERT_EQ(symbols.size(), fwrite(symbols.data(), 1, symbols.size(), file));
    fclose(file);
    const std::wstring widePath(path.begin(), path.end());
    const struct {
        const char* what;
        unsigned long long offset;
        bool found;
        const char* function;
        const char* file;
        unsigned long line;
    } rows[] = {
        {"a function's first line", 0x1004, true, "Parse(int)", "C:\\src\\tiny.cpp", 10},
        {"past the function's first line", 0x1010, true, "Parse(int)", "C:\\src\\tiny.cpp", 12},
        {"a line of another file, inlined", 0x1024, true, "Parse(int)", "C:\\src\\other.h", 7},
        {"a folded function", 0x2008, true, "Folded()", "C:\\src\\tiny.cpp", 20},
        {"between two public names: the nearer", 0x3500, true, "NearerPublic", "", 0},
        {"at a public name", 0x3000, true, "LowerPublic", "", 0},
        {"below every record", 0x800, false, "", "", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        marovent::SOURCE_LOCATION location;
        location.Line = 99999;
        ASSERT_EQ(row.found, marovent::FindSourceLocation(widePath, row.offset, &location));
        if (row.found) {
            EXPECT_EQ(row.function, location.Function);
            EXPECT_EQ(row.file, location.File);
            EXPECT_EQ(row.line, location.Line);
        }
    }
    DeleteFileA(path.c_str());
}
