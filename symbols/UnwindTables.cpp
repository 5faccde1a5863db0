// STACK CFI records from an x64 image's own unwind tables (.pdata and the
// UNWIND_INFO of .xdata it points to), for the functions that the DWARF's call
// frame information does not cover: a DLL built without -g, a third party's or
// the system's. Every x64 function that calls another or saves a register has
// such an entry (Windows' own unwinder needs it), so a walk through the module
// keeps its callers instead of scanning for them.
//
// The rules hold from the function's start through its prologue, one row at the
// end of each prologue instruction, and from there to its end; an epilogue is
// not described (Windows finds epilogues by reading the code), which costs
// nothing for a return address: it never lies in one.

#include "SymbolFile.h"

#include <llvm/BinaryFormat/COFF.h>
#include <llvm/Object/COFF.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace marovent {

namespace {

// The unwind operations (winnt.h's UNWIND_CODE), by their numbers.
const unsigned PushNonvolatile = 0;
const unsigned AllocateLarge = 1;
const unsigned AllocateSmall = 2;
const unsigned SetFrameRegister = 3;
const unsigned SaveNonvolatile = 4;
const unsigned SaveNonvolatileFar = 5;
const unsigned SaveXmmOrEpilog = 6;   // version 1: SAVE_XMM, one slot more; version 2: an epilogue's place
const unsigned SaveXmmFar = 7;        // version 1: two slots more
const unsigned SaveXmm128 = 8;
const unsigned SaveXmm128Far = 9;
const unsigned ChainedInfo = 0x4;      // UNW_FLAG_CHAININFO: the function continues another's entry
// A chain is one or two entries long in real images; a forged one may loop.
const int LongestChain = 32;
const uint32_t RuntimeFunctionBytes = 12;  // RUNTIME_FUNCTION: begin, end, unwind info
const uint32_t UnwindHeaderBytes = 4;

// The registers of the unwind codes' numbering, by Breakpad's names.
const char* const RegisterNames[16] = {"$rax", "$rcx", "$rdx", "$rbx", "$rsp", "$rbp", "$rsi", "$rdi",
                                       "$r8",  "$r9",  "$r10", "$r11", "$r12", "$r13", "$r14", "$r15"};

// The frame at one point of the prologue. Sizes count from the CFA (the stack
// pointer before the call): 8 for the return address, and each push and
// allocation after it.
struct UNWIND_STATE {
    uint64_t StackSize;       // how far below the CFA the stack pointer is
    int FrameRegister;        // -1: the CFA is found from the stack pointer
    uint64_t FrameDistance;   // the CFA less the frame register, where there is one
    std::map<int, int64_t> Saved;  // register: where it is saved, from the CFA
};

// `bytes` of the image from `rva`, where one section's contents hold them all.
bool ReadImageBytes(const llvm::object::COFFObjectFile& image, const IMAGE_FACTS& facts, uint64_t rva,
                    uint64_t bytes, std::vector<uint8_t>* out)
{
    for (const llvm::object::SectionRef& section : image.sections()) {
        const uint64_t start = section.getAddress() - facts.ImageBase;
        llvm::Expected<llvm::StringRef> contents = section.getContents();
        if (!contents) {
            llvm::consumeError(contents.takeError());
            continue;
        }
        if (rva >= start && rva - start <= contents->size() && contents->size() - (rva - start) >= bytes) {
            out->assign(contents->bytes_begin() + (rva - start), contents->bytes_begin() + (rva - start) + bytes);
            return true;
        }
    }
    return false;
}

uint32_t ReadWord32(const std::vector<uint8_t>& bytes, size_t at)
{
    uint32_t value = 0;
    memcpy(&value, &bytes[at], sizeof(value));
    return value;
}

uint16_t ReadSlot(const std::vector<uint8_t>& bytes, size_t slot)
{
    uint16_t value = 0;
    memcpy(&value, &bytes[UnwindHeaderBytes + 2 * slot], sizeof(value));
    return value;
}

std::string FormatCfaRule(const UNWIND_STATE& state)
{
    return state.FrameRegister < 0 ? ".cfa: $rsp " + std::to_string(state.StackSize) + " +"
                                   : std::string(".cfa: ") + RegisterNames[state.FrameRegister] + " " +
                                         std::to_string(state.FrameDistance) + " +";
}

std::string FormatSavedRule(int reg, int64_t offset)
{
    return std::string(RegisterNames[reg]) + ": .cfa " + std::to_string(offset) + " + ^";
}

// The rules that hold from a prologue offset on (the end of an instruction,
// from the function's start).
struct UNWIND_ROW {
    uint64_t Offset;
    std::string Rules;
};

// One prologue instruction's unwind code, with its operand slots read.
struct UNWIND_CODE {
    unsigned Offset;
    unsigned Operation;
    unsigned Info;
    uint32_t Operand;
};

// One UNWIND_INFO: its frame register and offset, its codes in the order the
// prologue runs them, and the entry it continues (0 for none).
struct UNWIND_ENTRY {
    int FrameRegister;
    unsigned FrameOffset;
    std::vector<UNWIND_CODE> Codes;
    uint32_t Continues;
};

// The UNWIND_INFO at `rva`; false for one this cannot state (a machine frame, a
// later version, codes that run past their count).
bool ReadUnwindEntry(const llvm::object::COFFObjectFile& image, const IMAGE_FACTS& facts, uint32_t rva,
                     UNWIND_ENTRY* entry)
{
    std::vector<uint8_t> header;
    if (!ReadImageBytes(image, facts, rva, UnwindHeaderBytes, &header)) {
        return false;
    }
    const unsigned version = header[0] & 0x7;
    const unsigned flags = header[0] >> 3;
    const unsigned count = header[2];
    entry->FrameRegister = header[3] & 0xF;
    entry->FrameOffset = header[3] >> 4;
    // The codes, padded to an even count, then a chained entry's RUNTIME_FUNCTION.
    const uint64_t codeBytes = 2 * ((count + 1) & ~1u);
    const uint64_t chainBytes = (flags & ChainedInfo) ? RuntimeFunctionBytes : 0;
    std::vector<uint8_t> info;
    if ((version != 1 && version != 2) ||
        !ReadImageBytes(image, facts, rva, UnwindHeaderBytes + codeBytes + chainBytes, &info)) {
        return false;
    }
    entry->Continues = chainBytes != 0 ? ReadWord32(info, UnwindHeaderBytes + codeBytes + 8) & ~1u : 0;
    entry->Codes.clear();
    for (unsigned slot = 0; slot < count;) {
        const uint16_t word = ReadSlot(info, slot);
        UNWIND_CODE code = {static_cast<unsigned>(word & 0xFF), static_cast<unsigned>((word >> 8) & 0xF),
                            static_cast<unsigned>(word >> 12), 0};
        unsigned extra = 0;
        switch (code.Operation) {
        case AllocateLarge:
            extra = code.Info == 0 ? 1 : 2;
            break;
        case SaveNonvolatile:
        case SaveXmm128:
            extra = 1;
            break;
        case SaveNonvolatileFar:
        case SaveXmm128Far:
        case SaveXmmFar:
            extra = 2;
            break;
        case SaveXmmOrEpilog:
            extra = version == 1 ? 1 : 0;
            break;
        case PushNonvolatile:
        case AllocateSmall:
        case SetFrameRegister:
            break;
        default:
            return false;
        }
        if (extra != 0 && slot + extra >= count) {
            return false;  // its operand slots run past the codes
        }
        code.Operand = extra == 0   ? 0
                       : extra == 1 ? ReadSlot(info, slot + 1)
                                    : ReadSlot(info, slot + 1) | (static_cast<uint32_t>(ReadSlot(info, slot + 2)) << 16);
        entry->Codes.push_back(code);
        slot += 1 + extra;
    }
    // They are listed from the prologue's last instruction back to its first.
    std::reverse(entry->Codes.begin(), entry->Codes.end());
    return true;
}

// Runs `entry`'s codes over `state`; each change of the rules to `rows` (may be
// NULL). A register saved by a move lies at an offset from the frame's base,
// `base` below the CFA: the stack pointer once the prologue is done, or the
// frame register less its offset.
bool RunCodes(const UNWIND_ENTRY& entry, uint64_t base, UNWIND_STATE* state, std::vector<UNWIND_ROW>* rows)
{
    for (const UNWIND_CODE& code : entry.Codes) {
        std::string changed;
        switch (code.Operation) {
        case PushNonvolatile:
            state->StackSize += 8;
            state->Saved[code.Info] = -static_cast<int64_t>(state->StackSize);
            changed = (state->FrameRegister < 0 ? FormatCfaRule(*state) + " " : "") +
                      FormatSavedRule(code.Info, state->Saved[code.Info]);
            break;
        case AllocateLarge:
        case AllocateSmall:
            state->StackSize += code.Operation == AllocateSmall ? 8ULL * code.Info + 8
                                : code.Info == 0                 ? 8ULL * code.Operand
                                                                 : code.Operand;
            changed = state->FrameRegister < 0 ? FormatCfaRule(*state) : "";
            break;
        case SetFrameRegister:
            if (entry.FrameRegister == 0 || state->StackSize < 16ULL * entry.FrameOffset) {
                return false;
            }
            state->FrameRegister = entry.FrameRegister;
            state->FrameDistance = state->StackSize - 16ULL * entry.FrameOffset;
            changed = FormatCfaRule(*state);
            break;
        case SaveNonvolatile:
        case SaveNonvolatileFar:
            state->Saved[code.Info] =
                static_cast<int64_t>(code.Operation == SaveNonvolatile ? 8ULL * code.Operand : code.Operand) -
                static_cast<int64_t>(base);
            changed = FormatSavedRule(code.Info, state->Saved[code.Info]);
            break;
        default:
            break;  // XMM registers and epilogue places: no rule of Breakpad's
        }
        if (rows != NULL && !changed.empty()) {
            rows->push_back(UNWIND_ROW{code.Offset, changed});
        }
    }
    return true;
}

// The frame's base below the CFA once all of `entry`'s codes ran from `state`.
uint64_t FindFrameBase(const UNWIND_ENTRY& entry, UNWIND_STATE state)
{
    RunCodes(entry, 0, &state, NULL);
    return state.FrameRegister >= 0 ? state.FrameDistance + 16ULL * entry.FrameOffset : state.StackSize;
}

// The state that the entries `entry` continues leave (its chain's, first to
// last); false where one of them cannot be stated or the chain runs too long.
bool RunChain(const llvm::object::COFFObjectFile& image, const IMAGE_FACTS& facts, const UNWIND_ENTRY& entry,
              int depth, UNWIND_STATE* state)
{
    if (entry.Continues == 0) {
        return true;
    }
    UNWIND_ENTRY parent;
    if (depth >= LongestChain || !ReadUnwindEntry(image, facts, entry.Continues, &parent) ||
        !RunChain(image, facts, parent, depth + 1, state)) {
        return false;
    }
    return RunCodes(parent, FindFrameBase(parent, *state), state, NULL);
}

std::string FormatState(const UNWIND_STATE& state)
{
    std::string rules = FormatCfaRule(state) + " .ra: .cfa -8 + ^";
    for (const auto& saved : state.Saved) {
        rules += " " + FormatSavedRule(saved.first, saved.second);
    }
    return rules;
}

}  // namespace

void WriteUnwindTableRecords(const llvm::object::COFFObjectFile& image, const IMAGE_FACTS& facts,
                             const std::vector<std::pair<uint64_t, uint64_t>>& covered, std::string* out)
{
    const llvm::object::data_directory* table = image.getDataDirectory(llvm::COFF::EXCEPTION_TABLE);
    std::vector<uint8_t> entries;
    if (!facts.Is64 || table == NULL || table->Size < RuntimeFunctionBytes ||
        !ReadImageBytes(image, facts, table->RelativeVirtualAddress,
                        table->Size - table->Size % RuntimeFunctionBytes, &entries)) {
        return;
    }
    std::vector<std::pair<uint64_t, uint64_t>> taken = covered;
    std::sort(taken.begin(), taken.end());
    for (size_t e = 0; e + RuntimeFunctionBytes <= entries.size(); e += RuntimeFunctionBytes) {
        const uint32_t begin = ReadWord32(entries, e);
        const uint32_t end = ReadWord32(entries, e + 4);
        const uint32_t unwind = ReadWord32(entries, e + 8);
        if (end <= begin || end > facts.SizeOfImage) {
            continue;
        }
        // A function the DWARF describes keeps the DWARF's rules: Breakpad's
        // processor takes the first of two records that overlap.
        const auto after = std::upper_bound(taken.begin(), taken.end(), std::make_pair(uint64_t(begin), ~uint64_t(0)));
        if ((after != taken.end() && after->first < end) || (after != taken.begin() && (after - 1)->second > begin)) {
            continue;
        }
        // An entry whose unwind field has its low bit set shares another
        // entry's information (an older form of chaining).
        UNWIND_ENTRY entry;
        UNWIND_STATE state = {8, -1, 0, {}};
        std::vector<UNWIND_ROW> rows;
        if (!ReadUnwindEntry(image, facts, unwind & ~1u, &entry) || !RunChain(image, facts, entry, 0, &state)) {
            continue;
        }
        // A part of a function that continues another starts where that one's
        // prologue left the frame.
        const std::string initial = FormatState(state);
        if (!RunCodes(entry, FindFrameBase(entry, state), &state, &rows)) {
            continue;
        }
        std::string records = "STACK CFI INIT " + FormatHex(begin) + " " + FormatHex(end - begin) + " " + initial + "\n";
        // One row an address: the codes of one instruction's end together.
        for (size_t r = 0; r < rows.size(); ++r) {
            if ((r > 0 && rows[r].Offset < rows[r - 1].Offset) || begin + rows[r].Offset >= end) {
                break;
            }
            const bool same = r > 0 && rows[r].Offset == rows[r - 1].Offset;
            records += same ? " " + rows[r].Rules : (r > 0 ? "\n" : "") + std::string("STACK CFI ") +
                                                         FormatHex(begin + rows[r].Offset) + " " + rows[r].Rules;
        }
        records += rows.empty() || records[records.size() - 1] == '\n' ? "" : "\n";
        *out += records;
    }
}

}  // namespace marovent
