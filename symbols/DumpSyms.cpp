// MaroventDumpSyms [--store DIR] IMAGE [DEBUG_FILE]
// Writes the Breakpad symbol file of a PE image built by MinGW (GCC's DWARF) to
// standard output, for a crash server (Breakpad's, Socorro, Sentry) to show a
// dump's frames as functions and lines and to unwind frames that keep no frame
// pointer. DEBUG_FILE is the image's DWARF split off by objcopy --only-keep-debug
// (IMAGE.debug); without it the DWARF is read from the image itself. With --store,
// the file goes to DIR/<pdb name>/<debug id>/<pdb name's stem>.sym, the layout
// every crash server looks symbols up by, and its path is printed.
//   MODULE windows x86|x86_64 <debug id> <pdb name>   the image's CodeView record
//   INFO CODE_ID <time stamp><size of image> <image>  as a dump's module list has them
//   FILE, FUNC and line records                        from the DWARF
//   INLINE_ORIGIN and INLINE                           from its inlined subroutines
//   PUBLIC                                             from the COFF symbol table and the
//                                                      export table
//   STACK CFI                                          from .eh_frame and .debug_frame, and for
//                                                      an x64 function they do not cover, from
//                                                      its unwind tables (.pdata, .xdata)
// The code id is the shipped image's own: objcopy --strip-debug stamps the image
// anew, so the .debug file's stamp is that of another file.
// Exits 0 with the whole file written; 1 with a message and nothing written for an
// image it cannot describe truthfully (not a PE image, a file cut short, no
// CodeView record, a DEBUG_FILE of another build); 2 for a wrong command line.

#include "DebugId.h"
#include "SymbolFile.h"

#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/Demangle/Demangle.h>
#include <llvm/Object/Binary.h>
#include <llvm/Object/COFF.h>
#include <llvm/Object/CVDebugRecord.h>
#include <llvm/Support/Error.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

using llvm::object::COFFObjectFile;

namespace marovent {

namespace {

// The CodeView record's signature for a PDB 7.0 name ("RSDS").
const uint32_t Pdb70Signature = 0x53445352;

struct FAILURE {
    std::string Message;
};

// One inlined call in a function: where it was called from, what was inlined,
// the code it became; `Depth` 0 for a call the function itself made, 1 for one
// inlined into that, and so on. A function's inlined calls are kept in the order
// the DWARF nests them (each call before those inlined into it), as Breakpad's
// reader wants them.
struct INLINED_CALL {
    unsigned Depth;
    size_t Origin;     // numbered by the origins' names
    uint64_t CallLine;
    long CallFile;     // -1 where the DWARF names none
    std::vector<std::pair<uint64_t, uint64_t>> Ranges;  // start (relative to the image base), size
};

struct FUNCTION_RANGE {
    uint64_t Start;  // relative to the image base
    uint64_t Size;
    std::string Name;
    size_t Inlines;  // index of its inlined calls in the list of all functions'
};

// Every function's inlined calls, and the inlined functions' names.
struct INLINE_RECORDS {
    std::vector<std::vector<INLINED_CALL>> Calls;
    std::vector<std::string> Origins;
    std::map<std::string, size_t> OriginNumbers;
};

// Inlining nests as deep as the templates the compiler expanded; deeper than this
// is damaged DWARF, whose walk is cut off there rather than recursing without end.
const unsigned DeepestInlining = 256;

struct LINE_RANGE {
    uint64_t Start;
    uint64_t Size;
    uint64_t Line;
    size_t File;
};

struct PUBLIC_SYMBOL {
    uint64_t Address;
    std::string Name;
};

std::string GetBaseName(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The PE image at `path`, held by `binary`; NULL with `failure` set otherwise.
const COFFObjectFile* OpenImage(const std::string& path, llvm::object::OwningBinary<llvm::object::Binary>* binary,
                                FAILURE* failure)
{
    llvm::Expected<llvm::object::OwningBinary<llvm::object::Binary>> opened = llvm::object::createBinary(path);
    if (!opened) {
        failure->Message = path + ": " + llvm::toString(opened.takeError());
        return NULL;
    }
    *binary = std::move(*opened);
    const COFFObjectFile* image = llvm::dyn_cast<COFFObjectFile>(binary->getBinary());
    if (image == NULL || (image->getPE32Header() == NULL && image->getPE32PlusHeader() == NULL)) {
        failure->Message = path + ": not a PE image";
        return NULL;
    }
    if (image->getMachine() != llvm::COFF::IMAGE_FILE_MACHINE_I386 &&
        image->getMachine() != llvm::COFF::IMAGE_FILE_MACHINE_AMD64) {
        failure->Message = path + ": not an x86 or x64 image";
        return NULL;
    }
    // Every section's bytes within the file: a file cut short is no image to
    // describe (LLVM would read its missing sections as empty).
    for (const llvm::object::SectionRef& section : image->sections()) {
        llvm::Expected<llvm::StringRef> contents = section.getContents();
        if (!contents) {
            failure->Message = path + ": cut short (" + llvm::toString(contents.takeError()) + ")";
            return NULL;
        }
    }
    return image;
}

// The debug id and PDB name of the image's CodeView record.
bool ReadDebugId(const COFFObjectFile& image, const std::string& path, IMAGE_FACTS* facts, FAILURE* failure)
{
    const llvm::codeview::DebugInfo* info = NULL;
    llvm::StringRef pdbName;
    llvm::Error error = image.getDebugPDBInfo(info, pdbName);
    if (error) {
        failure->Message = path + ": " + llvm::toString(std::move(error));
        return false;
    }
    if (info == NULL || info->Signature.CVSignature != Pdb70Signature || pdbName.empty()) {
        failure->Message = path + ": no CodeView (RSDS) record names its PDB; link it with -Wl,--build-id -Wl,--pdb=";
        return false;
    }
    facts->DebugId = FormatDebugId(info->PDB70.Signature, info->PDB70.Age);
    facts->PdbName = GetBaseName(pdbName.str());
    return true;
}

bool ReadImageFacts(const COFFObjectFile& image, const std::string& path, IMAGE_FACTS* facts, FAILURE* failure)
{
    facts->Is64 = image.getMachine() == llvm::COFF::IMAGE_FILE_MACHINE_AMD64;
    facts->ImageBase = image.getImageBase();
    facts->TimeDateStamp = image.getTimeDateStamp();
    facts->SizeOfImage = image.getPE32Header() != NULL ? image.getPE32Header()->SizeOfImage
                                                       : image.getPE32PlusHeader()->SizeOfImage;
    return ReadDebugId(image, path, facts, failure);
}

// A DWARF name as a crash server shows it: a C++ name demangled with its
// parameters, a C name as it is.
std::string ShowName(const char* name)
{
    return name == NULL ? std::string() : llvm::demangle(name);
}

// A type as the demangler prints it in a parameter list ("char const*").
std::string NameType(const llvm::DWARFDie& type, int depth)
{
    if (!type.isValid() || depth > 16) {
        return "void";
    }
    const llvm::DWARFDie inner = type.getAttributeValueAsReferencedDie(llvm::dwarf::DW_AT_type);
    switch (type.getTag()) {
    case llvm::dwarf::DW_TAG_pointer_type:
        return NameType(inner, depth + 1) + "*";
    case llvm::dwarf::DW_TAG_reference_type:
        return NameType(inner, depth + 1) + "&";
    case llvm::dwarf::DW_TAG_rvalue_reference_type:
        return NameType(inner, depth + 1) + "&&";
    case llvm::dwarf::DW_TAG_const_type:
        return NameType(inner, depth + 1) + " const";
    case llvm::dwarf::DW_TAG_volatile_type:
        return NameType(inner, depth + 1) + " volatile";
    default: {
        const char* name = type.getShortName();
        return name != NULL ? name : "?";
    }
    }
}

std::string NameFunction(const llvm::DWARFDie& die, bool cplusplus);

// A C++ function's name where the compiler wrote no linkage name (one of
// internal linkage): its namespaces and classes, and its parameters' types, as
// the demangler shows a linkage name ("(anonymous namespace)::WriteNowhere()").
std::string NameInternalFunction(const llvm::DWARFDie& die)
{
    llvm::DWARFDie declaration = die;
    for (int hop = 0; hop < 4; ++hop) {
        llvm::DWARFDie next = declaration.getAttributeValueAsReferencedDie(llvm::dwarf::DW_AT_specification);
        if (!next.isValid()) {
            next = declaration.getAttributeValueAsReferencedDie(llvm::dwarf::DW_AT_abstract_origin);
        }
        if (!next.isValid()) {
            break;
        }
        declaration = next;
    }
    const char* shortName = declaration.getShortName();
    if (shortName == NULL) {
        return std::string();
    }
    std::string name = shortName;
    if (name == "main") {
        return name;
    }
    std::string parameters;
    bool constant = false;  // a member function of a const object (its `this` points to one)
    for (const llvm::DWARFDie& child : declaration.children()) {
        if (child.getTag() != llvm::dwarf::DW_TAG_formal_parameter) {
            continue;
        }
        const llvm::DWARFDie type = child.getAttributeValueAsReferencedDie(llvm::dwarf::DW_AT_type);
        if (child.find(llvm::dwarf::DW_AT_artificial).hasValue()) {
            // `this`, a "T const* const" for a const member function.
            llvm::DWARFDie pointer = type;
            if (pointer.isValid() && pointer.getTag() == llvm::dwarf::DW_TAG_const_type) {
                pointer = pointer.getAttributeValueAsReferencedDie(llvm::dwarf::DW_AT_type);
            }
            const llvm::DWARFDie pointee =
                pointer.isValid() ? pointer.getAttributeValueAsReferencedDie(llvm::dwarf::DW_AT_type) : pointer;
            constant = constant || (pointee.isValid() && pointee.getTag() == llvm::dwarf::DW_TAG_const_type);
            continue;
        }
        parameters += (parameters.empty() ? "" : ", ") + NameType(type, 0);
    }
    for (llvm::DWARFDie parent = declaration.getParent(); parent.isValid(); parent = parent.getParent()) {
        const llvm::dwarf::Tag tag = parent.getTag();
        const char* scope = parent.getShortName();
        if (tag == llvm::dwarf::DW_TAG_subprogram) {
            // A class of a function's own (a lambda's): named after that function,
            // whose name holds its own scopes.
            name = NameFunction(parent, true) + "::" + name;
            break;
        }
        if (tag == llvm::dwarf::DW_TAG_namespace) {
            name = std::string(scope != NULL ? scope : "(anonymous namespace)") + "::" + name;
        } else if (tag == llvm::dwarf::DW_TAG_class_type || tag == llvm::dwarf::DW_TAG_structure_type ||
                   tag == llvm::dwarf::DW_TAG_union_type) {
            // GCC names no lambda's class: it is spelled as GCC spells it in the
            // template arguments that name it elsewhere ("<lambda(int, int)>").
            name = (scope != NULL                ? std::string(scope)
                    : shortName == std::string("operator()") ? "<lambda(" + parameters + ")>"
                                                              : std::string("<unnamed>")) +
                   "::" + name;
        }
    }
    return name + "(" + parameters + ")" + (constant ? " const" : "");
}

bool IsCplusplus(llvm::DWARFUnit& unit)
{
    const llvm::Optional<uint64_t> language =
        llvm::dwarf::toUnsigned(unit.getUnitDIE().find(llvm::dwarf::DW_AT_language));
    return language.hasValue() &&
           (*language == llvm::dwarf::DW_LANG_C_plus_plus || *language == llvm::dwarf::DW_LANG_C_plus_plus_03 ||
            *language == llvm::dwarf::DW_LANG_C_plus_plus_11 || *language == llvm::dwarf::DW_LANG_C_plus_plus_14);
}

// A function's name as a crash server shows it.
std::string NameFunction(const llvm::DWARFDie& die, bool cplusplus)
{
    const char* linkage = die.getLinkageName();
    if (linkage != NULL) {
        return ShowName(linkage);
    }
    if (cplusplus) {
        return NameInternalFunction(die);
    }
    const char* name = die.getName(llvm::DINameKind::ShortName);
    return name != NULL ? name : std::string();
}

bool IsInImage(const IMAGE_FACTS& facts, uint64_t start, uint64_t end)
{
    return start >= facts.ImageBase && end > start && end - facts.ImageBase <= facts.SizeOfImage;
}

// The number of source file `path` among `files`, numbering it where it is new.
size_t NumberFile(const std::string& path, std::map<std::string, size_t>* numbers, std::vector<std::string>* files)
{
    const auto known = numbers->insert(std::make_pair(path, files->size()));
    if (known.second) {
        files->push_back(path);
    }
    return known.first->second;
}

// The inlined calls below `die` (a function, an inlined call or a lexical block
// of one), in the order they nest, at `depth`.
void ReadInlinedCalls(const llvm::DWARFDie& die, unsigned depth, bool cplusplus,
                      const llvm::DWARFDebugLine::LineTable* table, const IMAGE_FACTS& facts,
                      std::map<std::string, size_t>* fileNumbers, std::vector<std::string>* files,
                      INLINE_RECORDS* inlines, std::vector<INLINED_CALL>* calls)
{
    if (depth > DeepestInlining) {
        return;
    }
    for (const llvm::DWARFDie& child : die.children()) {
        const llvm::dwarf::Tag tag = child.getTag();
        if (tag == llvm::dwarf::DW_TAG_lexical_block) {
            ReadInlinedCalls(child, depth, cplusplus, table, facts, fileNumbers, files, inlines, calls);
            continue;
        }
        if (tag != llvm::dwarf::DW_TAG_inlined_subroutine) {
            continue;
        }
        llvm::Expected<llvm::DWARFAddressRangesVector> ranges = child.getAddressRanges();
        if (!ranges) {
            llvm::consumeError(ranges.takeError());
            continue;
        }
        INLINED_CALL call;
        call.Depth = depth;
        for (const llvm::DWARFAddressRange& range : *ranges) {
            if (IsInImage(facts, range.LowPC, range.HighPC)) {
                call.Ranges.push_back(std::make_pair(range.LowPC - facts.ImageBase, range.HighPC - range.LowPC));
            }
        }
        if (call.Ranges.empty()) {
            continue;  // no code, so nothing inlined into it has any either
        }
        // The name is the inlined function's: its linkage name is found through
        // the call's abstract origin.
        std::string name = NameFunction(child, cplusplus);
        name = name.empty() ? "<name omitted>" : name;
        const auto origin = inlines->OriginNumbers.insert(std::make_pair(name, inlines->Origins.size()));
        if (origin.second) {
            inlines->Origins.push_back(name);
        }
        call.Origin = origin.first->second;
        call.CallLine = llvm::dwarf::toUnsigned(child.find(llvm::dwarf::DW_AT_call_line), 0);
        call.CallFile = -1;
        const llvm::Optional<uint64_t> fileIndex = llvm::dwarf::toUnsigned(child.find(llvm::dwarf::DW_AT_call_file));
        std::string path;
        if (table != NULL && fileIndex.hasValue() &&
            table->getFileNameByIndex(*fileIndex, child.getDwarfUnit()->getCompilationDir(),
                                      llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath, path)) {
            call.CallFile = static_cast<long>(NumberFile(path, fileNumbers, files));
        }
        calls->push_back(call);
        ReadInlinedCalls(child, depth + 1, cplusplus, table, facts, fileNumbers, files, inlines, calls);
    }
}

// The functions with code and the line table rows of every compile unit, and the
// source files those rows name, numbered by `files`; each function's inlined
// calls to `inlines`.
void ReadDwarf(llvm::DWARFContext& dwarf, const IMAGE_FACTS& facts, std::vector<FUNCTION_RANGE>* functions,
               std::vector<LINE_RANGE>* lines, std::vector<std::string>* files, INLINE_RECORDS* inlines)
{
    std::map<std::string, size_t> numbers;
    for (const std::unique_ptr<llvm::DWARFUnit>& unit : dwarf.compile_units()) {
        const bool cplusplus = IsCplusplus(*unit);
        const llvm::DWARFDebugLine::LineTable* table = dwarf.getLineTableForUnit(unit.get());
        for (const llvm::DWARFDebugInfoEntry& entry : unit->dies()) {
            llvm::DWARFDie die(unit.get(), &entry);
            if (die.getTag() != llvm::dwarf::DW_TAG_subprogram) {
                continue;
            }
            llvm::Expected<llvm::DWARFAddressRangesVector> ranges = die.getAddressRanges();
            if (!ranges) {
                llvm::consumeError(ranges.takeError());
                continue;
            }
            const std::string name = NameFunction(die, cplusplus);
            if (name.empty() || ranges->empty()) {
                continue;
            }
            const size_t calls = inlines->Calls.size();
            inlines->Calls.emplace_back();
            ReadInlinedCalls(die, 0, cplusplus, table, facts, &numbers, files, inlines, &inlines->Calls[calls]);
            for (const llvm::DWARFAddressRange& range : *ranges) {
                // Code that the linker threw away keeps its DWARF, at address 0.
                if (IsInImage(facts, range.LowPC, range.HighPC)) {
                    functions->push_back(
                        FUNCTION_RANGE{range.LowPC - facts.ImageBase, range.HighPC - range.LowPC, name, calls});
                }
            }
        }
        if (table == NULL) {
            continue;
        }
        for (const llvm::DWARFDebugLine::Sequence& sequence : table->Sequences) {
            for (uint32_t r = sequence.FirstRowIndex; r + 1 < sequence.LastRowIndex; ++r) {
                const llvm::DWARFDebugLine::Row& row = table->Rows[r];
                const uint64_t next = table->Rows[r + 1].Address.Address;
                std::string path;
                if (row.Line == 0 || !IsInImage(facts, row.Address.Address, next) ||
                    !table->getFileNameByIndex(
                        row.File, unit->getCompilationDir(),
                        llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath, path)) {
                    continue;
                }
                lines->push_back(LINE_RANGE{row.Address.Address - facts.ImageBase, next - row.Address.Address,
                                            row.Line, NumberFile(path, &numbers, files)});
            }
        }
    }
}

bool StartsEarlier(const FUNCTION_RANGE& a, const FUNCTION_RANGE& b)
{
    return a.Start < b.Start;
}

bool LineStartsEarlier(const LINE_RANGE& a, const LINE_RANGE& b)
{
    return a.Start < b.Start;
}

// The INLINE records of a function's code from `start` to `end`: each inlined
// call's ranges cut to it, and a call with none there left out with every call
// inlined into it (their code lies within its own), so that the nesting holds.
std::string FormatInlineRecords(const std::vector<INLINED_CALL>& calls, uint64_t start, uint64_t end)
{
    std::string records;
    bool skipping = false;
    unsigned skippedDepth = 0;
    for (const INLINED_CALL& call : calls) {
        if (skipping && call.Depth > skippedDepth) {
            continue;
        }
        skipping = false;
        std::string ranges;
        for (const auto& range : call.Ranges) {
            const uint64_t from = std::max(range.first, start);
            const uint64_t to = std::min(range.first + range.second, end);
            ranges += to > from ? " " + FormatHex(from) + " " + FormatHex(to - from) : "";
        }
        if (ranges.empty()) {
            skipping = true;
            skippedDepth = call.Depth;
            continue;
        }
        records += "INLINE " + std::to_string(call.Depth) + " " + std::to_string(call.CallLine) + " " +
                   std::to_string(call.CallFile) + " " + std::to_string(call.Origin) + ranges + "\n";
    }
    return records;
}

// FILE, INLINE_ORIGIN, FUNC, INLINE and line records: each function once (the
// first of any that overlap), its inlined calls and lines cut to its range.
void WriteFunctionRecords(std::vector<FUNCTION_RANGE> functions, std::vector<LINE_RANGE> lines,
                          const std::vector<std::string>& files, const INLINE_RECORDS& inlines, std::string* out)
{
    for (size_t f = 0; f < files.size(); ++f) {
        *out += "FILE " + std::to_string(f) + " " + files[f] + "\n";
    }
    for (size_t o = 0; o < inlines.Origins.size(); ++o) {
        *out += "INLINE_ORIGIN " + std::to_string(o) + " " + inlines.Origins[o] + "\n";
    }
    std::stable_sort(functions.begin(), functions.end(), StartsEarlier);
    std::stable_sort(lines.begin(), lines.end(), LineStartsEarlier);
    uint64_t covered = 0;
    size_t firstLine = 0;
    for (const FUNCTION_RANGE& function : functions) {
        if (function.Start < covered) {
            continue;
        }
        const uint64_t end = function.Start + function.Size;
        covered = end;
        *out += "FUNC " + FormatHex(function.Start) + " " + FormatHex(function.Size) + " 0 " + function.Name + "\n";
        *out += FormatInlineRecords(inlines.Calls[function.Inlines], function.Start, end);
        while (firstLine < lines.size() && lines[firstLine].Start + lines[firstLine].Size <= function.Start) {
            ++firstLine;
        }
        for (size_t l = firstLine; l < lines.size() && lines[l].Start < end; ++l) {
            const uint64_t start = std::max(lines[l].Start, function.Start);
            const uint64_t stop = std::min(lines[l].Start + lines[l].Size, end);
            if (stop > start) {
                *out += FormatHex(start) + " " + FormatHex(stop - start) + " " + std::to_string(lines[l].Line) + " " +
                        std::to_string(lines[l].File) + "\n";
            }
        }
    }
}

// Whether `error` is one (consumed: LLVM wants every error handled).
bool Failed(llvm::Error error)
{
    if (error) {
        llvm::consumeError(std::move(error));
        return true;
    }
    return false;
}

// PUBLIC records: the COFF symbol table's functions, as the image keeps it (a
// build without DWARF still shows its functions' names).
void WritePublicRecords(const COFFObjectFile& image, const IMAGE_FACTS& facts, std::string* out)
{
    std::map<uint64_t, std::string> publics;
    for (const llvm::object::SymbolRef& symbol : image.symbols()) {
        const llvm::object::COFFSymbolRef coff = image.getCOFFSymbol(symbol);
        if (!coff.isFunctionDefinition() && !(coff.getComplexType() == llvm::COFF::IMAGE_SYM_DTYPE_FUNCTION &&
                                              coff.getSectionNumber() > 0)) {
            continue;
        }
        llvm::Expected<llvm::StringRef> name = symbol.getName();
        llvm::Expected<uint64_t> address = symbol.getAddress();
        if (!name || !address) {
            llvm::consumeError(name.takeError());
            llvm::consumeError(address.takeError());
            continue;
        }
        if (!IsInImage(facts, *address, *address + 1)) {
            continue;
        }
        // x86 C names carry a leading underscore (C++ names "__Z...").
        std::string text = name->str();
        if (!facts.Is64 && !text.empty() && text[0] == '_') {
            text.erase(0, 1);
        }
        publics.insert(std::make_pair(*address - facts.ImageBase, ShowName(text.c_str())));
    }
    // And the export table's names, which an image stripped of its symbol table
    // (a third party's DLL, a system DLL) still has.
    for (const llvm::object::ExportDirectoryEntryRef& entry : image.export_directories()) {
        llvm::StringRef name;
        uint32_t rva = 0;
        bool forwarder = false;
        if (Failed(entry.isForwarder(forwarder)) || forwarder || Failed(entry.getExportRVA(rva)) ||
            Failed(entry.getSymbolName(name)) || name.empty() || rva == 0 || rva >= facts.SizeOfImage) {
            continue;
        }
        publics.insert(std::make_pair(static_cast<uint64_t>(rva), ShowName(name.str().c_str())));
    }
    for (const auto& symbol : publics) {
        *out += "PUBLIC " + FormatHex(symbol.first) + " 0 " + symbol.second + "\n";
    }
}

// The whole symbol file of `imagePath`, its DWARF from `debugPath` (or the image).
bool MakeSymbolFile(const std::string& imagePath, const std::string& debugPath, std::string* out, FAILURE* failure)
{
    llvm::object::OwningBinary<llvm::object::Binary> imageBinary;
    llvm::object::OwningBinary<llvm::object::Binary> debugBinary;
    IMAGE_FACTS facts;
    const COFFObjectFile* image = OpenImage(imagePath, &imageBinary, failure);
    if (image == NULL || !ReadImageFacts(*image, imagePath, &facts, failure)) {
        return false;
    }
    const COFFObjectFile* debug = image;
    if (!debugPath.empty()) {
        IMAGE_FACTS debugFacts;
        debug = OpenImage(debugPath, &debugBinary, failure);
        if (debug == NULL || !ReadImageFacts(*debug, debugPath, &debugFacts, failure)) {
            return false;
        }
        if (debugFacts.DebugId != facts.DebugId || debugFacts.Is64 != facts.Is64) {
            failure->Message = debugPath + " is not the debug file of " + imagePath + ": its debug id is " +
                               debugFacts.DebugId + ", the image's " + facts.DebugId;
            return false;
        }
    }
    std::vector<std::string> dwarfErrors;
    auto keep = [&](llvm::Error error) { dwarfErrors.push_back(llvm::toString(std::move(error))); };
    auto ignore = [](llvm::Error error) { llvm::consumeError(std::move(error)); };
    std::unique_ptr<llvm::DWARFContext> dwarf = llvm::DWARFContext::create(
        *debug, llvm::DWARFContext::ProcessDebugRelocations::Process, nullptr, "", keep, ignore);
    std::vector<FUNCTION_RANGE> functions;
    std::vector<LINE_RANGE> lines;
    std::vector<std::string> files;
    INLINE_RECORDS inlines;
    ReadDwarf(*dwarf, facts, &functions, &lines, &files, &inlines);
    if (!dwarfErrors.empty()) {
        failure->Message = (debugPath.empty() ? imagePath : debugPath) + ": damaged DWARF: " + dwarfErrors[0];
        return false;
    }
    *out = "MODULE windows " + std::string(facts.Is64 ? "x86_64" : "x86") + " " + facts.DebugId + " " +
           facts.PdbName + "\n";
    char codeId[32];
    snprintf(codeId, sizeof(codeId), "%08X%X", facts.TimeDateStamp, facts.SizeOfImage);
    *out += "INFO CODE_ID " + std::string(codeId) + " " + GetBaseName(imagePath) + "\n";
    WriteFunctionRecords(functions, lines, files, inlines, out);
    WritePublicRecords(*image, facts, out);
    std::vector<std::pair<uint64_t, uint64_t>> covered;
    WriteCallFrameRecords(*image, *debug, facts, out, &covered);
    WriteUnwindTableRecords(*image, facts, covered, out);
    return true;
}

// The path a crash server looks the symbol file up by, below `store`:
// <pdb name>/<debug id>/<pdb name's stem>.sym, from the file's MODULE line. Empty
// where that line names no plain file (a name with a folder in it would write
// outside the store).
std::string GetStorePath(const std::string& store, const std::string& symbols)
{
    const std::string line = symbols.substr(0, symbols.find('\n'));
    const size_t pdbAt = line.rfind(' ');
    const size_t idAt = pdbAt == std::string::npos || pdbAt == 0 ? std::string::npos : line.rfind(' ', pdbAt - 1);
    if (pdbAt == std::string::npos || idAt == std::string::npos) {
        return std::string();
    }
    const std::string pdb = line.substr(pdbAt + 1);
    const std::string id = line.substr(idAt + 1, pdbAt - idAt - 1);
    if (pdb.empty() || pdb == "." || pdb == ".." || pdb.find_first_of("/\\:") != std::string::npos || id.empty() ||
        id.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
        return std::string();
    }
    const size_t dot = pdb.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? pdb : pdb.substr(0, dot);
    return store + "/" + pdb + "/" + id + "/" + stem + ".sym";
}

// Writes `symbols` at `path` whole or not at all: into a file beside it, then
// renamed over whatever stood there.
bool WriteStoreFile(const std::string& path, const std::string& symbols, FAILURE* failure)
{
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    const std::string partial = path + ".partial";
    FILE* file = error ? NULL : fopen(partial.c_str(), "wb");
    bool whole = file != NULL && fwrite(symbols.data(), 1, symbols.size(), file) == symbols.size();
    whole = file != NULL && fclose(file) == 0 && whole;
    whole = whole && rename(partial.c_str(), path.c_str()) == 0;
    if (!whole) {
        failure->Message = "cannot write " + path + ": " + (error ? error.message() : std::string(strerror(errno)));
        remove(partial.c_str());
    }
    return whole;
}

int RunDumpSyms(int count, char** arguments)
{
    // MaroventDumpSyms --store DIR IMAGE [DEBUG_FILE]: into a symbol store.
    const bool toStore = count >= 2 && strcmp(arguments[1], "--store") == 0;
    const int first = toStore ? 3 : 1;
    if (count < first + 1 || count > first + 2 || (toStore && arguments[2][0] == '\0') ||
        arguments[first][0] == '-') {
        fprintf(stderr, "usage: MaroventDumpSyms [--store DIR] IMAGE [DEBUG_FILE]  (writes IMAGE's Breakpad symbol "
                        "file, or into DIR/<pdb name>/<id>/<name>.sym, and prints its path)\n");
        return 2;
    }
    std::string symbols;
    FAILURE failure;
    if (!MakeSymbolFile(arguments[first], count == first + 2 ? arguments[first + 1] : "", &symbols, &failure)) {
        fprintf(stderr, "MaroventDumpSyms: %s\n", failure.Message.c_str());
        return 1;
    }
    if (toStore) {
        const std::string path = GetStorePath(arguments[2], symbols);
        if (path.empty()) {
            fprintf(stderr, "MaroventDumpSyms: %s names no plain PDB file name and id to store it by\n",
                    arguments[first]);
            return 1;
        }
        if (!WriteStoreFile(path, symbols, &failure)) {
            fprintf(stderr, "MaroventDumpSyms: %s\n", failure.Message.c_str());
            return 1;
        }
        printf("%s\n", path.c_str());
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (fwrite(symbols.data(), 1, symbols.size(), stdout) != symbols.size() || fflush(stdout) != 0) {
        fprintf(stderr, "MaroventDumpSyms: cannot write the symbol file: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

}  // namespace marovent

int main(int count, char** arguments)
{
    try {
        return marovent::RunDumpSyms(count, arguments);
    } catch (const std::exception& error) {
        fprintf(stderr, "MaroventDumpSyms: %s\n", error.what());
        return 1;
    }
}
