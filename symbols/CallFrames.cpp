// STACK CFI records from DWARF call frame information. A crash server unwinds a
// frame that keeps no frame pointer (optimized code, GCC's default) only by these.
// GCC for MinGW puts them in .eh_frame for x86 (its DWARF-2 exceptions) and in
// .debug_frame for x64 (which unwinds by .pdata otherwise).
//
// The rules are worked out here from each frame description's own instructions,
// not by LLVM 14's UnwindTable: that one loses the CFA rule across
// DW_CFA_remember_state / DW_CFA_restore_state, which GCC emits around every
// early return. And each section is read through a DWARFContext of its own:
// one context asked for .eh_frame first returns .debug_frame empty.

#include "SymbolFile.h"

#include <llvm/BinaryFormat/Dwarf.h>
#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/DebugInfo/DWARF/DWARFDebugFrame.h>
#include <llvm/Object/COFF.h>
#include <llvm/Support/Error.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

namespace marovent {

namespace {

// DWARF register numbers as GCC numbers them for these targets, by Breakpad's names.
const char* const X86Registers[] = {"$eax", "$ecx", "$edx", "$ebx", "$esp", "$ebp", "$esi", "$edi", "$eip"};
const char* const Amd64Registers[] = {"$rax", "$rdx", "$rcx", "$rbx", "$rsi", "$rdi", "$rbp", "$rsp", "$r8",
                                      "$r9",  "$r10", "$r11", "$r12", "$r13", "$r14", "$r15", "$rip"};

// How a register of the caller is found.
enum RULE_KIND {
    RuleSameValue,  // it is unchanged
    RuleAtOffset,   // saved at the CFA plus Offset
    RuleIsOffset,   // it is the CFA plus Offset
    RuleInRegister  // it is in register Register
};

struct REGISTER_RULE {
    RULE_KIND Kind;
    int64_t Offset;
    uint64_t Register;
};

bool operator==(const REGISTER_RULE& a, const REGISTER_RULE& b)
{
    return a.Kind == b.Kind && a.Offset == b.Offset && a.Register == b.Register;
}

// The rules at one address: the CFA as a register plus an offset, and each
// register's rule.
struct FRAME_STATE {
    uint64_t CfaRegister;
    int64_t CfaOffset;
    std::map<uint64_t, REGISTER_RULE> Registers;
};

struct CFI_TARGET {
    const char* const* Names;
    size_t NameCount;
    uint64_t ReturnAddressRegister;
};

// Breakpad's postfix form of a rule; empty for a register it has no name for.
std::string FormatRule(const CFI_TARGET& target, uint64_t reg, const REGISTER_RULE& rule)
{
    const bool named = reg == target.ReturnAddressRegister || reg < target.NameCount;
    const bool sourceNamed = rule.Kind != RuleInRegister || rule.Register < target.NameCount;
    if (!named || !sourceNamed) {
        return std::string();
    }
    const std::string name = reg == target.ReturnAddressRegister ? ".ra" : target.Names[reg];
    switch (rule.Kind) {
    case RuleSameValue:
        return name == ".ra" ? std::string() : name + ": " + name;
    case RuleAtOffset:
        return name + ": .cfa " + std::to_string(rule.Offset) + " + ^";
    case RuleIsOffset:
        return name + ": .cfa " + std::to_string(rule.Offset) + " +";
    case RuleInRegister:
        return name + ": " + target.Names[rule.Register];
    }
    return std::string();
}

std::string FormatCfa(const CFI_TARGET& target, const FRAME_STATE& state)
{
    return std::string(".cfa: ") + target.Names[state.CfaRegister] + " " + std::to_string(state.CfaOffset) + " +";
}

// What changed from `before` to `now`, as the rules of one STACK CFI record; every
// rule when `before` is NULL. A register whose rule is gone is the same again.
std::string FormatChanges(const CFI_TARGET& target, const FRAME_STATE* before, const FRAME_STATE& now)
{
    std::string rules;
    if (before == NULL || before->CfaRegister != now.CfaRegister || before->CfaOffset != now.CfaOffset) {
        rules += " " + FormatCfa(target, now);
    }
    for (const auto& entry : now.Registers) {
        if (before != NULL) {
            const auto was = before->Registers.find(entry.first);
            if (was != before->Registers.end() && was->second == entry.second) {
                continue;
            }
        }
        const std::string rule = FormatRule(target, entry.first, entry.second);
        rules += rule.empty() ? "" : " " + rule;
    }
    if (before != NULL) {
        for (const auto& entry : before->Registers) {
            if (now.Registers.count(entry.first) == 0) {
                const REGISTER_RULE same = {RuleSameValue, 0, 0};
                const std::string rule = FormatRule(target, entry.first, same);
                rules += rule.empty() ? "" : " " + rule;
            }
        }
    }
    return rules;
}

// An instruction's operand as LLVM gives it (factored by the CIE's alignment
// where its kind says so); 0 where it has none.
template <typename VALUE>
VALUE ReadOperand(llvm::Expected<VALUE> value)
{
    if (!value) {
        llvm::consumeError(value.takeError());
        return 0;
    }
    return *value;
}

// Runs `program` from `state`, calling `emit` with the address each row starts
// at, before the instructions of the next row. `initial` holds the CIE's rules
// (for DW_CFA_restore). False for an instruction Breakpad has no rule for.
template <typename EMIT>
bool RunProgram(const llvm::dwarf::CFIProgram& program, const FRAME_STATE& initial, uint64_t* address,
                FRAME_STATE* state, std::vector<FRAME_STATE>* remembered, const CFI_TARGET& target, EMIT emit)
{
    using namespace llvm::dwarf;
    for (const CFIProgram::Instruction& instruction : program) {
        auto unsignedOperand = [&](uint32_t index) {
            return ReadOperand(instruction.getOperandAsUnsigned(program, index));
        };
        auto signedOperand = [&](uint32_t index) {
            return ReadOperand(instruction.getOperandAsSigned(program, index));
        };
        switch (instruction.Opcode) {
        case DW_CFA_nop:
        case DW_CFA_GNU_args_size:
            break;
        case DW_CFA_set_loc:
        case DW_CFA_advance_loc:
        case DW_CFA_advance_loc1:
        case DW_CFA_advance_loc2:
        case DW_CFA_advance_loc4: {
            const uint64_t next =
                instruction.Opcode == DW_CFA_set_loc ? unsignedOperand(0) : *address + unsignedOperand(0);
            if (next != *address) {
                emit(*address, *state);
                *address = next;
            }
            break;
        }
        case DW_CFA_def_cfa:
        case DW_CFA_def_cfa_sf:
            state->CfaRegister = unsignedOperand(0);
            state->CfaOffset = signedOperand(1);
            break;
        case DW_CFA_def_cfa_register:
            state->CfaRegister = unsignedOperand(0);
            break;
        case DW_CFA_def_cfa_offset:
        case DW_CFA_def_cfa_offset_sf:
            state->CfaOffset = signedOperand(0);
            break;
        case DW_CFA_offset:
        case DW_CFA_offset_extended:
        case DW_CFA_offset_extended_sf:
            state->Registers[unsignedOperand(0)] = REGISTER_RULE{RuleAtOffset, signedOperand(1), 0};
            break;
        case DW_CFA_val_offset:
        case DW_CFA_val_offset_sf:
            state->Registers[unsignedOperand(0)] = REGISTER_RULE{RuleIsOffset, signedOperand(1), 0};
            break;
        case DW_CFA_register:
            state->Registers[unsignedOperand(0)] = REGISTER_RULE{RuleInRegister, 0, unsignedOperand(1)};
            break;
        case DW_CFA_same_value:
        case DW_CFA_undefined:
            state->Registers.erase(unsignedOperand(0));
            break;
        case DW_CFA_restore:
        case DW_CFA_restore_extended: {
            const uint64_t reg = unsignedOperand(0);
            const auto was = initial.Registers.find(reg);
            if (was != initial.Registers.end()) {
                state->Registers[reg] = was->second;
            } else {
                state->Registers.erase(reg);
            }
            break;
        }
        case DW_CFA_remember_state:
            remembered->push_back(*state);
            break;
        case DW_CFA_restore_state:
            if (remembered->empty()) {
                return false;
            }
            *state = remembered->back();
            remembered->pop_back();
            break;
        default:
            return false;  // an expression, or an opcode of another machine
        }
        if (state->CfaRegister >= target.NameCount) {
            return false;
        }
    }
    return true;
}

// The records of one frame description; nothing when its rules cannot be stated.
void WriteFrameRecords(const llvm::dwarf::FDE& fde, const CFI_TARGET& target, const IMAGE_FACTS& facts,
                       std::string* out, std::vector<std::pair<uint64_t, uint64_t>>* covered)
{
    const llvm::dwarf::CIE* cie = fde.getLinkedCIE();
    const uint64_t start = fde.getInitialLocation();
    const uint64_t end = start + fde.getAddressRange();
    if (cie == NULL || fde.getAddressRange() == 0 || start < facts.ImageBase ||
        end > facts.ImageBase + facts.SizeOfImage || cie->getReturnAddressRegister() != target.ReturnAddressRegister) {
        return;
    }
    FRAME_STATE state = {0, 0, {}};
    std::vector<FRAME_STATE> remembered;
    uint64_t address = start;
    bool stated = RunProgram(cie->cfis(), state, &address, &state, &remembered, target,
                             [](uint64_t, const FRAME_STATE&) {});
    const FRAME_STATE initial = state;
    address = start;
    struct ROW {
        uint64_t Address;
        FRAME_STATE State;
    };
    std::vector<ROW> rows;
    stated = stated && RunProgram(fde.cfis(), initial, &address, &state, &remembered, target,
                                  [&](uint64_t at, const FRAME_STATE& now) { rows.push_back(ROW{at, now}); });
    rows.push_back(ROW{address, state});
    if (!stated || initial.Registers.count(target.ReturnAddressRegister) == 0) {
        return;
    }
    std::string records;
    for (size_t r = 0; r < rows.size(); ++r) {
        if (rows[r].Address >= end) {
            break;
        }
        const uint64_t rva = rows[r].Address - facts.ImageBase;
        if (r == 0) {
            records += "STACK CFI INIT " + FormatHex(rva) + " " + FormatHex(end - start) +
                       FormatChanges(target, NULL, rows[r].State) + "\n";
        } else {
            const std::string changes = FormatChanges(target, &rows[r - 1].State, rows[r].State);
            records += changes.empty() ? "" : "STACK CFI " + FormatHex(rva) + changes + "\n";
        }
    }
    *out += records;
    covered->push_back(std::make_pair(start - facts.ImageBase, end - facts.ImageBase));
}

// The records of every frame description of `frames` not already written.
void WriteSectionRecords(llvm::Expected<const llvm::DWARFDebugFrame*> frames, const CFI_TARGET& target,
                         const IMAGE_FACTS& facts, std::set<uint64_t>* written, std::string* out,
                         std::vector<std::pair<uint64_t, uint64_t>>* covered)
{
    if (!frames) {
        llvm::consumeError(frames.takeError());
        return;
    }
    for (const llvm::dwarf::FrameEntry& entry : (*frames)->entries()) {
        const llvm::dwarf::FDE* fde = llvm::dyn_cast<llvm::dwarf::FDE>(&entry);
        if (fde != NULL && written->insert(fde->getInitialLocation()).second) {
            WriteFrameRecords(*fde, target, facts, out, covered);
        }
    }
}

}  // namespace

void WriteCallFrameRecords(const llvm::object::COFFObjectFile& image, const llvm::object::COFFObjectFile& debug,
                           const IMAGE_FACTS& facts, std::string* out,
                           std::vector<std::pair<uint64_t, uint64_t>>* covered)
{
    const CFI_TARGET target = facts.Is64 ? CFI_TARGET{Amd64Registers, 16, 16} : CFI_TARGET{X86Registers, 8, 8};
    std::set<uint64_t> written;
    auto ignore = [](llvm::Error error) { llvm::consumeError(std::move(error)); };
    std::unique_ptr<llvm::DWARFContext> debugFrames = llvm::DWARFContext::create(
        debug, llvm::DWARFContext::ProcessDebugRelocations::Process, nullptr, "", ignore, ignore);
    WriteSectionRecords(debugFrames->getDebugFrame(), target, facts, &written, out, covered);
    std::unique_ptr<llvm::DWARFContext> ehFrames = llvm::DWARFContext::create(
        image, llvm::DWARFContext::ProcessDebugRelocations::Process, nullptr, "", ignore, ignore);
    WriteSectionRecords(ehFrames->getEHFrame(), target, facts, &written, out, covered);
}

}  // namespace marovent
