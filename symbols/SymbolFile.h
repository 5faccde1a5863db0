// What MaroventDumpSyms knows of the image it writes a Breakpad symbol file for,
// and the parts of that file (text records, one per line, as Breakpad's
// processor, Socorro and Sentry read them).
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace llvm {
namespace object {
class COFFObjectFile;
}
}  // namespace llvm

namespace marovent {

// The facts of a PE image that a crash server matches a dump's module by.
struct IMAGE_FACTS {
    bool Is64;
    uint64_t ImageBase;
    uint32_t TimeDateStamp;
    uint32_t SizeOfImage;
    std::string DebugId;   // the CodeView record's GUID and age, as Breakpad spells them
    std::string PdbName;   // the file name the CodeView record names
};

// A number as the symbol file's records write it: lower-case hex, no prefix.
inline std::string FormatHex(uint64_t value)
{
    char text[32];
    snprintf(text, sizeof(text), "%" PRIx64, value);
    return text;
}

// The call frame information of the image's .eh_frame (from `image`) and of
// .debug_frame (from `debug`, which may be the image itself) as STACK CFI records,
// addresses relative to the image base. Each frame description is read alone,
// its rules carried across DW_CFA_remember_state / restore_state; one that uses
// a rule Breakpad cannot state (a DWARF expression) is left out whole.
// `covered` gets the range of each function that got records, relative to the
// image base.
void WriteCallFrameRecords(const llvm::object::COFFObjectFile& image, const llvm::object::COFFObjectFile& debug,
                           const IMAGE_FACTS& facts, std::string* out,
                           std::vector<std::pair<uint64_t, uint64_t>>* covered);

// STACK CFI records from an x64 image's unwind tables (.pdata, .xdata) for each
// function that no range of `covered` overlaps; nothing for an x86 image.
void WriteUnwindTableRecords(const llvm::object::COFFObjectFile& image, const IMAGE_FACTS& facts,
                             const std::vector<std::pair<uint64_t, uint64_t>>& covered, std::string* out);

}  // namespace marovent
