// Finding the function and source line of a module's address in a folder of
// Breakpad symbol files, laid out as crash servers keep them:
// DIR\<debug file>\<debug id>\<debug file without .pdb>.sym.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace marovent {

struct SOURCE_LOCATION {
    std::string Function;  // as the symbol file names it (a FUNC, or else the PUBLIC below the address)
    std::string File;      // empty where the symbol file gives no line for the address
    unsigned long Line;
};

// The path of the symbol file for a module of `debugFile` and `debugId` (from its
// CodeView record) below `folder`; empty for a name that is no plain file name
// (the record comes from a dump, which anybody may have written).
std::wstring MakeSymbolFilePath(const std::wstring& folder, const std::string& debugFile,
                                const std::string& debugId);

// The function holding `offset` (from the module's base) in the symbol file at
// `path` (the innermost call inlined there, where there is one), or else the
// nearest public name below it, as LookUpSymbols finds them, and its line there.
// False when the file cannot be read or names nothing at the offset.
bool FindSourceLocation(const std::wstring& path, unsigned long long offset, SOURCE_LOCATION* location);

// A module's whole symbol file as a stack walk reads it, addresses relative to the
// module's base. The file is outside input (any local user may lay out a symbol
// folder): every count is bounded, and a lookup costs no more than a real file's.
struct SYMBOL_LINE {
    unsigned long long Start;
    unsigned long long Size;
    unsigned long Line;
    long File;
};
// One range of an inlined call; a call of several ranges has one entry for each.
struct SYMBOL_INLINE {
    unsigned long long Start;
    unsigned long long Size;
    unsigned long Depth;  // 0 for a call the function itself made
    unsigned long CallLine;
    long CallFile;        // -1 for none
    long Origin;
    size_t Record;        // the order of its INLINE record in the function
};
struct SYMBOL_FUNCTION {
    unsigned long long Start;
    unsigned long long Size;
    std::string Name;
    std::vector<SYMBOL_LINE> Lines;      // by start
    std::vector<SYMBOL_INLINE> Inlines;  // as the file lists them
};
struct SYMBOL_PUBLIC {
    unsigned long long Address;
    std::string Name;
};
// A STACK CFI record: an INIT's range and rules, or a later row's address and the
// rules that change there (Size 0).
struct CFI_RECORD {
    unsigned long long Address;
    unsigned long long Size;
    std::string Rules;
};
struct MODULE_SYMBOLS {
    std::vector<SYMBOL_FUNCTION> Functions;  // by start, none overlapping another
    std::vector<SYMBOL_PUBLIC> Publics;      // by address, one per address
    std::vector<CFI_RECORD> CfiStarts;       // by address, none overlapping another
    std::vector<CFI_RECORD> CfiRows;         // by address, one per address
    std::map<long, std::string> Files;
    std::map<long, std::string> Origins;
};

// A symbol file is read this far at most: past the symbols of any application
// (a browser's are about a gigabyte, out of reach of a 32-bit process anyway).
const unsigned long long LargestSymbolFileBytes = 512ULL * 1024 * 1024;
// A function's inlined calls beyond these are left out: real functions have
// hundreds, and each lookup in a function reads all of its own.
const size_t MostInlineRangesPerFunction = 65536;
const unsigned long DeepestInlining = 256;

// Reads the symbol file at `path`, in the way Breakpad's processor does (records
// it cannot parse are passed over). False where the file cannot be opened.
bool LoadModuleSymbols(const std::wstring& path, MODULE_SYMBOLS* symbols);

// One frame of a lookup: a function, or a call inlined into it.
struct SYMBOL_FRAME {
    std::string Function;
    std::string File;  // empty where the file gives no line
    unsigned long Line;
};
// What the file names at `offset`: the frames of the calls inlined there,
// innermost first, each at its own line, then the function itself at the line of
// the outermost call (as Breakpad's processor shows them); the function alone
// where nothing was inlined; or the nearest public name below, where no function
// holds the offset and none lies between. False where nothing names it.
bool LookUpSymbols(const MODULE_SYMBOLS& symbols, unsigned long long offset, std::vector<SYMBOL_FRAME>* frames);

// The call frame rules in force at `offset`: its INIT record's, then each later
// row's up to the offset, in order (a later rule for a register replaces an
// earlier one). False where no INIT record holds the offset.
bool FindCallFrameRules(const MODULE_SYMBOLS& symbols, unsigned long long offset, std::string* rules);

}  // namespace marovent
