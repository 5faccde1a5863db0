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

namespace {

// Writes `symbols` to a file of the test's and reads it as the walk does.
marovent::MODULE_SYMBOLS LoadSymbolText(const std::string& symbols)
{
    const std::string path = GetProgramFolder() + "\\walk-test.sym";
    FILE* file = fopen(path.c_str(), "wb");
    marovent::MODULE_SYMBOLS loaded;
    EXPECT_NE(static_cast<FILE*>(NULL), file);
    if (file != NULL) {
        EXPECT_EQ(symbols.size(), fwrite(symbols.data(), 1, symbols.size(), file));
        fclose(file);
        EXPECT_TRUE(marovent::LoadModuleSymbols(std::wstring(path.begin(), path.end()), &loaded));
        DeleteFileA(path.c_str());
    }
    return loaded;
}

// "function file:line" of each frame, innermost first, the file by its name.
std::string ShowFrames(const std::vector<marovent::SYMBOL_FRAME>& frames)
{
    std::string shown;
    for (size_t f = 0; f < frames.size(); ++f) {
        shown += (f == 0 ? "" : " | ") + frames[f].Function;
        if (!frames[f].File.empty()) {
            shown += " " + frames[f].File + ":" + std::to_string(frames[f].Line);
        }
    }
    return shown;
}

}  // namespace

TEST(SymbolLookup, NamesInlinedCallsAtTheirLinesAsBreakpadDoes)
{
    // A function with a call inlined into it and another inlined into that one
    // (each call site's file and line), a call whose record gives no file (the
    // older form), one whose origin is not there, one that skips a level (left
    // out, as Breakpad's processor leaves it), ranges outside the function; a
    // function that overlaps the one before it (left out), a public name below a
    // function's start (not used inside the function's gap above it).
    const marovent::MODULE_SYMBOLS symbols = LoadSymbolText(
        "MODULE windows x86 0123456789ABCDEF0123456789ABCDEF1 Tiny.pdb\n"
        "FILE 0 app.cpp\n"
        "FILE 1 helper.h\n"
        "FILE 2 inner.h\n"
        "INLINE_ORIGIN 0 Helper(int)\n"
        "INLINE_ORIGIN 1 Inner()\n"
        "INLINE_ORIGIN 2 1 OldForm()\n"
        "FUNC 1000 100 0 Caller(int)\n"
        "INLINE 0 16 0 0 1010 20\n"
        "INLINE 1 8 1 1 1018 8\n"
        "INLINE 3 9 1 1 1018 4\n"
        "INLINE 0 30 2 1040 10\n"
        "INLINE 0 31 0 7 1060 10 9000 10\n"
        "1000 10 10 0\n"
        "1010 8 7 1\n"
        "1018 8 3 2\n"
        "1020 10 9 1\n"
        "1040 10 50 0\n"
        "1060 10 60 0\n"
        "FUNC 1080 100 0 Overlapping()\n"
        "PUBLIC 1200 0 AfterCaller\n"
        "PUBLIC f00 0 BelowCaller\n");
    const struct {
        const char* what;
        unsigned long long offset;
        bool found;
        const char* frames;
    } rows[] = {
        {"no call inlined there", 0x1004, true, "Caller(int) app.cpp:10"},
        {"one call inlined", 0x1012, true, "Helper(int) helper.h:7 | Caller(int) app.cpp:16"},
        {"a call inlined into an inlined call", 0x101a, true,
         "Inner() inner.h:3 | Helper(int) helper.h:8 | Caller(int) app.cpp:16"},
        {"a call of the older form keeps the line record's file", 0x1044, true,
         "OldForm() app.cpp:50 | Caller(int) app.cpp:30"},
        {"an origin that is not there", 0x1064, true, "<name omitted> app.cpp:60 | Caller(int) app.cpp:31"},
        {"a range outside its function names nothing there", 0x9004, true, "AfterCaller"},
        {"the overlapping function is left out", 0x1090, true, "Caller(int)"},
        {"a public name below a function is not used above its end", 0x1100, false, ""},
        {"below every function: the public name", 0xf80, true, "BelowCaller"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<marovent::SYMBOL_FRAME> frames;
        EXPECT_EQ(row.found, marovent::LookUpSymbols(symbols, row.offset, &frames));
        EXPECT_EQ(row.frames, ShowFrames(frames));
        EXPECT_EQ(row.found, marovent::LookUpSymbols(symbols, row.offset, NULL));
    }
}

TEST(SymbolLookup, GathersTheCallFrameRulesUpToTheAddress)
{
    const marovent::MODULE_SYMBOLS symbols = LoadSymbolText(
        "MODULE windows x86 0123456789ABCDEF0123456789ABCDEF1 Tiny.pdb\n"
        "STACK CFI INIT 1000 40 .cfa: $esp 4 + .ra: .cfa -4 + ^\n"
        "STACK CFI 1001 .cfa: $esp 8 + $ebp: .cfa -8 + ^\n"
        "STACK CFI 1003 .cfa: $ebp 8 +\n"
        "STACK CFI 1030 .cfa: $esp 4 +\n"
        "STACK CFI INIT 1020 40 .cfa: $esp 99 +\n"
        "STACK CFI INIT 2000 10 .cfa: $esp 4 + .ra: .cfa -4 + ^\n");
    const struct {
        unsigned long long offset;
        bool found;
        const char* rules;
    } rows[] = {
        {0x1000, true, ".cfa: $esp 4 + .ra: .cfa -4 + ^"},
        {0x1002, true, ".cfa: $esp 4 + .ra: .cfa -4 + ^ .cfa: $esp 8 + $ebp: .cfa -8 + ^"},
        {0x1010, true, ".cfa: $esp 4 + .ra: .cfa -4 + ^ .cfa: $esp 8 + $ebp: .cfa -8 + ^ .cfa: $ebp 8 +"},
        // The INIT record that overlaps the first is left out: its range is the first's.
        {0x103f, true,
         ".cfa: $esp 4 + .ra: .cfa -4 + ^ .cfa: $esp 8 + $ebp: .cfa -8 + ^ .cfa: $ebp 8 + .cfa: $esp 4 +"},
        {0x1050, false, ""},
        {0x2004, true, ".cfa: $esp 4 + .ra: .cfa -4 + ^"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.offset);
        std::string rules;
        EXPECT_EQ(row.found, marovent::FindCallFrameRules(symbols, row.offset, &rules));
        if (row.found) {
            EXPECT_EQ(row.rules, rules);
        }
    }
}
