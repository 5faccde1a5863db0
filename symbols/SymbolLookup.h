// Finding the function and source line of a module's address in a folder of
// Breakpad symbol files, laid out as crash servers keep them:
// DIR\<debug file>\<debug id>\<debug file without .pdb>.sym.
#pragma once

#include <string>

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
// `path`, and its line there. False when the file cannot be read or names no
// function at or below the offset.
bool FindSourceLocation(const std::wstring& path, unsigned long long offset, SOURCE_LOCATION* location);

}  // namespace marovent
