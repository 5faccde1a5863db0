// The crashed thread's stack, walked frame by frame as Breakpad's stack walker
// walks it (its x86 and x64 walkers, without the STACK WIN records that only
// MSVC's PDBs give), so that the tool and a crash server show the same frames.

#include "StackWalk.h"

#include "../reader/DebugRecords.h"
#include "../reader/DumpReader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace marovent {

const char* const FoundByContext = "context";
const char* const FoundByCallFrameInfo = "cfi";
const char* const FoundByFramePointer = "frame-pointer";
const char* const FoundByScan = "scan";
const char* const FoundByReturn = "return";
const char* const FoundByInlining = "inline";

namespace {

// A register of a CONTEXT (winnt.h's layouts): its name in STACK CFI rules, where
// the context keeps it, and whether a callee keeps it for its caller (the walk
// then takes it as unchanged where the rules do not say).
struct REGISTER_PLACE {
    const char* Name;
    ULONG32 ContextOffset;
    bool CalleeSaves;
};

const REGISTER_PLACE X86Registers[] = {
    {"$eip", 184, false}, {"$esp", 196, false}, {"$ebp", 180, true}, {"$eax", 176, false}, {"$ebx", 164, true},
    {"$ecx", 172, false}, {"$edx", 168, false}, {"$esi", 160, true}, {"$edi", 156, true},
};
// Breakpad's x64 walker takes rsi and rdi as a callee's own, as the System V
// convention has them; the walk does too, so that both show the same frames.
const REGISTER_PLACE Amd64Registers[] = {
    {"$rip", 248, false}, {"$rsp", 152, false}, {"$rbp", 160, true}, {"$rax", 120, false}, {"$rdx", 136, false},
    {"$rcx", 128, false}, {"$rbx", 144, true},  {"$rsi", 168, false}, {"$rdi", 176, false}, {"$r8", 184, false},
    {"$r9", 192, false},  {"$r10", 200, false}, {"$r11", 208, false}, {"$r12", 216, true}, {"$r13", 224, true},
    {"$r14", 232, true},  {"$r15", 240, true},
};
const size_t MostRegisters = sizeof(Amd64Registers) / sizeof(Amd64Registers[0]);
// Every table above starts with the instruction, stack and frame pointers.
const size_t InstructionPointer = 0;
const size_t StackPointer = 1;
const size_t FramePointer = 2;

// A caller's address below this ends the walk, as Breakpad's does (no code lies
// in the first page).
const ULONGLONG LowestCodeAddress = 4096;
// Words of the stack scanned for a return address above a frame; four times as
// many above the crashing frame, which may have pushed more before it faulted.
const ULONGLONG ScanWords = 40;
const ULONGLONG ContextFrameScanWords = 4 * ScanWords;
// A frame pointer recovered by a scan is trusted this far above the slot it is
// found in, at most.
const ULONGLONG FarthestFramePointer = 128 * 1024;
// Words of the longest CONTEXT read: the x64 one ends with its registers at 256.
const ULONG32 X86ContextBytes = 204;
const ULONG32 Amd64ContextBytes = 256;

struct REGISTERS {
    ULONGLONG Values[MostRegisters];
    bool Valid[MostRegisters];
};

struct WALK_MODULE {
    MINIDUMP_MODULE Record;
    std::wstring Name;
    bool Looked;  // its symbol file was looked for
    std::shared_ptr<MODULE_SYMBOLS> Symbols;
};

struct WALK {
    bool Is64;
    const REGISTER_PLACE* Places;
    size_t RegisterCount;
    ULONGLONG StackStart;
    std::vector<unsigned char> Stack;
    std::vector<WALK_MODULE> Modules;  // by base
    std::vector<MEMORY_RANGE> Ranges;
    ULONGLONG FileSize;
    FILE_WINDOW* Window;
    const std::wstring* SymbolFolder;
    SYMBOL_CACHE* Cache;
};

// One frame as the walk holds it: its registers, how it was found, the address
// its code is looked up at (a return address less one, so that it lies in the
// call, not past it: the call may be a function's last instruction).
struct WALK_FRAME {
    REGISTERS Registers;
    const char* FoundBy;
    ULONGLONG Instruction;
};

ULONGLONG Narrow(const WALK& walk, ULONGLONG value)
{
    return walk.Is64 ? value : value & 0xFFFFFFFFULL;
}

bool ReadStackWord(const void* context, ULONGLONG address, ULONGLONG* value)
{
    const WALK& walk = *static_cast<const WALK*>(context);
    const ULONGLONG bytes = walk.Is64 ? 8 : 4;
    if (address < walk.StackStart || address - walk.StackStart > walk.Stack.size() ||
        walk.Stack.size() - (address - walk.StackStart) < bytes) {
        return false;
    }
    *value = 0;
    memcpy(value, &walk.Stack[static_cast<size_t>(address - walk.StackStart)], static_cast<size_t>(bytes));
    return true;
}

bool ModuleStartsEarlier(const WALK_MODULE& a, const WALK_MODULE& b)
{
    return a.Record.BaseOfImage < b.Record.BaseOfImage;
}

// The module whose image holds `address`; NULL for none. Found by halving: a scan
// asks of many addresses, and a forged list may hold many modules.
WALK_MODULE* FindModule(WALK* walk, ULONGLONG address)
{
    size_t low = 0;
    size_t high = walk->Modules.size();
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (walk->Modules[middle].Record.BaseOfImage <= address) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low == 0) {
        return NULL;
    }
    WALK_MODULE* module = &walk->Modules[low - 1];
    return address - module->Record.BaseOfImage < module->Record.SizeOfImage ? module : NULL;
}

// The module's symbols, read once; NULL where it has none in the folder.
const MODULE_SYMBOLS* GetSymbols(WALK* walk, WALK_MODULE* module)
{
    if (!module->Looked) {
        module->Looked = true;
        DEBUG_IDENTITY identity;
        if (ReadModuleIdentity(walk->Window, walk->Ranges, module->Record, &identity)) {
            const std::wstring path = MakeSymbolFilePath(*walk->SymbolFolder, identity.DebugFile, identity.DebugId);
            if (!path.empty()) {
                const auto known = walk->Cache->find(path);
                if (known != walk->Cache->end()) {
                    module->Symbols = known->second;
                } else {
                    std::shared_ptr<MODULE_SYMBOLS> symbols(new MODULE_SYMBOLS());
                    if (!LoadModuleSymbols(path, symbols.get())) {
                        symbols.reset();
                    }
                    (*walk->Cache)[path] = symbols;
                    module->Symbols = symbols;
                }
            }
        }
    }
    return module->Symbols.get();
}

// Whether a value on the stack may be a return address: the instruction before it
// lies in a module, and in a function or below a public name where the module's
// symbol file is at hand.
bool SeemsCode(WALK* walk, ULONGLONG address)
{
    WALK_MODULE* module = FindModule(walk, address);
    if (module == NULL) {
        return false;
    }
    const MODULE_SYMBOLS* symbols = GetSymbols(walk, module);
    return symbols == NULL || LookUpSymbols(*symbols, address - module->Record.BaseOfImage, NULL);
}

// The first word from `start` up, `words` words at most, that seems a return
// address: where it lies and what it holds.
bool ScanForReturnAddress(WALK* walk, ULONGLONG start, ULONGLONG words, ULONGLONG* location, ULONGLONG* found)
{
    const ULONGLONG bytes = walk->Is64 ? 8 : 4;
    for (ULONGLONG at = start; at <= start + words * bytes; at += bytes) {
        ULONGLONG value = 0;
        if (!ReadStackWord(walk, at, &value)) {
            return false;
        }
        if (value != 0 && SeemsCode(walk, value - 1)) {
            *location = at;
            *found = value;
            return true;
        }
    }
    return false;
}

// The words of `text` between its spaces, none empty.
std::vector<std::string> SplitWords(const std::string& text)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        end = end == std::string::npos ? text.size() : end;
        if (end > at) {
            words.push_back(text.substr(at, end - at));
        }
        at = end + 1;
    }
    return words;
}

// "name: expression name: expression ...", each rule in its place of `rules`
// (a later rule of a name replaces an earlier one).
bool ParseRules(const std::string& text, std::map<std::string, std::string>* rules)
{
    std::string name;
    std::string expression;
    const std::vector<std::string> tokens = SplitWords(text);
    for (const std::string& token : tokens) {
        if (token[token.size() - 1] == ':') {
            if (!name.empty() && !expression.empty()) {
                (*rules)[name] = expression;
            } else if (!name.empty() || !expression.empty() || token.size() < 2) {
                return false;
            }
            name = token.substr(0, token.size() - 1);
            expression.clear();
        } else {
            expression += (expression.empty() ? "" : " ") + token;
        }
    }
    if (name.empty() || expression.empty()) {
        return false;
    }
    (*rules)[name] = expression;
    return true;
}

// The caller by the symbol file's call frame records for the frame's address.
bool FindCallerByCallFrameInfo(WALK* walk, const WALK_FRAME& frame, const MODULE_SYMBOLS* symbols,
                               ULONGLONG moduleBase, REGISTERS* caller)
{
    std::string text;
    std::map<std::string, std::string> rules;
    if (symbols == NULL || !FindCallFrameRules(*symbols, frame.Instruction - moduleBase, &text)) {
        return false;
    }
    ParseRules(text, &rules);
    const auto cfaRule = rules.find(".cfa");
    const auto raRule = rules.find(".ra");
    if (cfaRule == rules.end() || raRule == rules.end()) {
        return false;
    }
    std::map<std::string, ULONGLONG> values;
    for (size_t r = 0; r < walk->RegisterCount; ++r) {
        if (frame.Registers.Valid[r]) {
            values[walk->Places[r].Name] = frame.Registers.Values[r];
        }
    }
    ULONGLONG cfa = 0;
    ULONGLONG ra = 0;
    if (!EvaluatePostfix(cfaRule->second, values, ReadStackWord, walk, walk->Is64, &cfa)) {
        return false;
    }
    values[".cfa"] = cfa;
    if (!EvaluatePostfix(raRule->second, values, ReadStackWord, walk, walk->Is64, &ra)) {
        return false;
    }
    for (size_t r = 0; r < walk->RegisterCount; ++r) {
        const auto rule = rules.find(walk->Places[r].Name);
        ULONGLONG value = 0;
        caller->Valid[r] = false;
        caller->Values[r] = 0;
        if (rule != rules.end() && EvaluatePostfix(rule->second, values, ReadStackWord, walk, walk->Is64, &value)) {
            caller->Values[r] = value;
            caller->Valid[r] = true;
        } else if (r == InstructionPointer || r == StackPointer) {
            caller->Values[r] = r == InstructionPointer ? ra : cfa;
            caller->Valid[r] = true;
        } else if (walk->Places[r].CalleeSaves && frame.Registers.Valid[r]) {
            caller->Values[r] = frame.Registers.Values[r];
            caller->Valid[r] = true;
        }
    }
    // x86's walker wants the frame pointer too; x64's wants no zero.
    return walk->Is64 ? caller->Values[InstructionPointer] != 0 && caller->Values[StackPointer] != 0
                      : caller->Valid[FramePointer];
}

void KeepOnly(REGISTERS* registers, ULONGLONG ip, ULONGLONG sp, bool hasFramePointer, ULONGLONG fp)
{
    for (size_t r = 0; r < MostRegisters; ++r) {
        registers->Valid[r] = false;
    }
    registers->Values[InstructionPointer] = ip;
    registers->Values[StackPointer] = sp;
    registers->Values[FramePointer] = fp;
    registers->Valid[InstructionPointer] = true;
    registers->Valid[StackPointer] = true;
    registers->Valid[FramePointer] = hasFramePointer;
}

// x86: the caller by the frame pointer that a function with a frame keeps
// (return address above the saved pointer it points to), or else by a scan.
bool FindCallerByFramePointer(WALK* walk, const WALK_FRAME& frame, REGISTERS* caller, const char** foundBy)
{
    const ULONGLONG ebp = frame.Registers.Values[FramePointer];
    ULONGLONG ip = 0;
    ULONGLONG savedEbp = 0;
    if (ReadStackWord(walk, ebp + 4, &ip) && ReadStackWord(walk, ebp, &savedEbp)) {
        KeepOnly(caller, ip, ebp + 8, true, savedEbp);
        *foundBy = FoundByFramePointer;
        return true;
    }
    ULONGLONG location = 0;
    const ULONGLONG words = frame.FoundBy == FoundByContext ? ContextFrameScanWords : ScanWords;
    if (!ScanForReturnAddress(walk, frame.Registers.Values[StackPointer], words, &location, &ip)) {
        return false;
    }
    // The caller's frame pointer is saved just below the return address where the
    // function pushed it; unless what lies there cannot be one.
    const ULONGLONG slot = location - 4;
    if (!ReadStackWord(walk, slot, &savedEbp) || savedEbp <= slot || savedEbp - slot > FarthestFramePointer) {
        savedEbp = ebp;
    }
    KeepOnly(caller, ip, location + 4, true, savedEbp);
    *foundBy = FoundByScan;
    return true;
}

// x64: the caller of a leaf function, which keeps no unwind record: its return
// address is at the top of the stack (or the word above).
bool FindCallerByReturn(WALK* walk, const WALK_FRAME& frame, REGISTERS* caller)
{
    ULONGLONG location = 0;
    ULONGLONG ip = 0;
    if (!ScanForReturnAddress(walk, frame.Registers.Values[StackPointer], 1, &location, &ip)) {
        return false;
    }
    *caller = frame.Registers;
    caller->Values[InstructionPointer] = ip;
    caller->Values[StackPointer] = location + 8;
    return true;
}

// x64: the caller by a scan; the frame pointer carried where it is plausible.
bool FindCallerByScan(WALK* walk, const WALK_FRAME& frame, REGISTERS* caller)
{
    ULONGLONG location = 0;
    ULONGLONG ip = 0;
    const ULONGLONG words = frame.FoundBy == FoundByContext ? ContextFrameScanWords : ScanWords;
    if (!ScanForReturnAddress(walk, frame.Registers.Values[StackPointer], words, &location, &ip)) {
        return false;
    }
    const ULONGLONG rbp = frame.Registers.Values[FramePointer];
    ULONGLONG savedRbp = 0;
    KeepOnly(caller, ip, location + 8, false, 0);
    if (frame.Registers.Valid[FramePointer]) {
        if (location - 8 == rbp) {
            if (ReadStackWord(walk, rbp, &savedRbp) && savedRbp > location) {
                caller->Values[FramePointer] = savedRbp;
                caller->Valid[FramePointer] = true;
            }
        } else if (rbp >= location + 8) {
            caller->Values[FramePointer] = rbp;
            caller->Valid[FramePointer] = true;
        }
    }
    return true;
}

// The caller of `frame`, by the first way that finds one, as Breakpad's walker
// tries them; false at the stack's end, or where the caller would not lie above
// the frame (each frame above the last, so the walk always ends).
bool FindCaller(WALK* walk, const WALK_FRAME& frame, WALK_FRAME* caller)
{
    WALK_MODULE* module = FindModule(walk, frame.Instruction);
    const MODULE_SYMBOLS* symbols = module != NULL ? GetSymbols(walk, module) : NULL;
    const ULONGLONG base = module != NULL ? module->Record.BaseOfImage : 0;
    bool found = FindCallerByCallFrameInfo(walk, frame, symbols, base, &caller->Registers);
    caller->FoundBy = FoundByCallFrameInfo;
    if (!found && walk->Is64 && frame.FoundBy == FoundByContext) {
        found = FindCallerByReturn(walk, frame, &caller->Registers);
        caller->FoundBy = FoundByReturn;
    }
    if (!found && walk->Is64) {
        found = FindCallerByScan(walk, frame, &caller->Registers);
        caller->FoundBy = FoundByScan;
    }
    if (!found && !walk->Is64) {
        found = FindCallerByFramePointer(walk, frame, &caller->Registers, &caller->FoundBy);
    }
    if (!found) {
        return false;
    }
    for (size_t r = 0; r < walk->RegisterCount; ++r) {
        caller->Registers.Values[r] = Narrow(*walk, caller->Registers.Values[r]);
    }
    const ULONGLONG ip = caller->Registers.Values[InstructionPointer];
    const ULONGLONG sp = caller->Registers.Values[StackPointer];
    const ULONGLONG calleeSp = frame.Registers.Values[StackPointer];
    if (ip < LowestCodeAddress || (frame.FoundBy == FoundByContext ? sp < calleeSp : sp <= calleeSp)) {
        return false;
    }
    caller->Instruction = ip - 1;
    return true;
}

// The frames `frame` shows: the calls inlined at its address, then its own.
void AddFrames(WALK* walk, const WALK_FRAME& frame, std::vector<STACK_FRAME>* frames)
{
    STACK_FRAME shown;
    shown.Address = frame.Registers.Values[InstructionPointer];
    shown.ModuleOffset = 0;
    shown.Line = 0;
    shown.Inlined = false;
    shown.FoundBy = frame.FoundBy;
    std::vector<SYMBOL_FRAME> named;
    WALK_MODULE* module = FindModule(walk, frame.Instruction);
    if (module != NULL) {
        shown.Module = GetFileNamePart(module->Name);
        shown.ModuleOffset = shown.Address - module->Record.BaseOfImage;
        const MODULE_SYMBOLS* symbols = GetSymbols(walk, module);
        if (symbols != NULL) {
            LookUpSymbols(*symbols, frame.Instruction - module->Record.BaseOfImage, &named);
        }
    }
    if (named.empty()) {
        frames->push_back(shown);
        return;
    }
    for (size_t n = 0; n < named.size() && frames->size() < MostStackFrames; ++n) {
        STACK_FRAME one = shown;
        one.Function = named[n].Function;
        one.File = named[n].File;
        one.Line = named[n].Line;
        one.Inlined = n + 1 < named.size();
        one.FoundBy = one.Inlined ? FoundByInlining : frame.FoundBy;
        frames->push_back(one);
    }
}

// The thread's stack memory, read from the dump's memory by its descriptor's
// addresses (a full-memory dump keeps the bytes in its memory list).
bool ReadThreadStack(HANDLE file, ULONGLONG fileSize, const MINIDUMP_THREAD& thread, WALK* walk)
{
    ULONGLONG bytes = thread.Stack.Memory.DataSize;
    bytes = bytes < MostWalkedStackBytes ? bytes : MostWalkedStackBytes;
    walk->StackStart = thread.Stack.StartOfMemoryRange;
    walk->Stack.assign(static_cast<size_t>(bytes), 0);
    return bytes != 0 && ReadDumpMemory(file, fileSize, walk->Ranges, walk->StackStart, &walk->Stack[0],
                                        static_cast<DWORD>(bytes));
}

// The crashed thread's context and stack, and the modules, of the dump.
bool ReadWalkStart(HANDLE file, WALK* walk, REGISTERS* registers)
{
    ULONGLONG& fileSize = walk->FileSize;
    MINIDUMP_HEADER header;
    std::vector<MINIDUMP_DIRECTORY> directory;
    std::vector<MINIDUMP_MODULE> modules;
    MINIDUMP_EXCEPTION_STREAM exception;
    MINIDUMP_SYSTEM_INFO system;
    if (!ReadDumpDirectory(file, &fileSize, &header, &directory) ||
        !ReadModuleList(file, fileSize, FindStream(directory, ModuleListStream), &modules) ||
        !ReadMemoryRanges(file, fileSize, directory, &walk->Ranges)) {
        return false;
    }
    const MINIDUMP_DIRECTORY* exceptionEntry = FindStream(directory, ExceptionStream);
    const MINIDUMP_DIRECTORY* systemEntry = FindStream(directory, SystemInfoStream);
    const MINIDUMP_DIRECTORY* threadEntry = FindStream(directory, ThreadListStream);
    if (exceptionEntry == NULL || exceptionEntry->Location.DataSize < sizeof(exception) || systemEntry == NULL ||
        systemEntry->Location.DataSize < sizeof(system) || threadEntry == NULL ||
        !ReadAt(file, fileSize, exceptionEntry->Location.Rva, &exception, sizeof(exception)) ||
        !ReadAt(file, fileSize, systemEntry->Location.Rva, &system, sizeof(system))) {
        return false;
    }
    walk->Is64 = system.ProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
    if (!walk->Is64 && system.ProcessorArchitecture != PROCESSOR_ARCHITECTURE_INTEL) {
        return false;
    }
    walk->Places = walk->Is64 ? Amd64Registers : X86Registers;
    walk->RegisterCount = walk->Is64 ? sizeof(Amd64Registers) / sizeof(Amd64Registers[0])
                                     : sizeof(X86Registers) / sizeof(X86Registers[0]);
    // The context: the exception's (where the thread stood when it faulted, not
    // where it waits in the crash handler).
    const ULONG32 contextBytes = walk->Is64 ? Amd64ContextBytes : X86ContextBytes;
    std::vector<unsigned char> context(contextBytes);
    if (exception.ThreadContext.DataSize < contextBytes ||
        !ReadAt(file, fileSize, exception.ThreadContext.Rva, &context[0], contextBytes)) {
        return false;
    }
    for (size_t r = 0; r < MostRegisters; ++r) {
        registers->Values[r] = 0;
        registers->Valid[r] = r < walk->RegisterCount;
        if (registers->Valid[r]) {
            memcpy(&registers->Values[r], &context[walk->Places[r].ContextOffset], walk->Is64 ? 8 : 4);
        }
    }
    // The thread's own stack, found in the thread list one entry at a time: a
    // forged count costs no more than the list's bytes.
    ULONG32 threadCount = 0;
    bool stacked = false;
    if (threadEntry->Location.DataSize >= sizeof(threadCount) &&
        ReadAt(file, fileSize, threadEntry->Location.Rva, &threadCount, sizeof(threadCount))) {
        const ULONGLONG listed = (threadEntry->Location.DataSize - sizeof(threadCount)) / sizeof(MINIDUMP_THREAD);
        for (ULONG32 t = 0; t < threadCount && t < listed && !stacked; ++t) {
            MINIDUMP_THREAD thread;
            if (!ReadAt(file, fileSize,
                        threadEntry->Location.Rva + sizeof(threadCount) + static_cast<ULONGLONG>(t) * sizeof(thread),
                        &thread, sizeof(thread))) {
                break;
            }
            stacked = thread.ThreadId == exception.ThreadId && ReadThreadStack(file, fileSize, thread, walk);
        }
    }
    walk->Modules.resize(modules.size());
    for (size_t m = 0; m < modules.size(); ++m) {
        walk->Modules[m].Record = modules[m];
        walk->Modules[m].Looked = false;
        ReadDumpString(file, fileSize, modules[m].ModuleNameRva, &walk->Modules[m].Name);
    }
    std::stable_sort(walk->Modules.begin(), walk->Modules.end(), ModuleStartsEarlier);
    return stacked;
}

}  // namespace

bool EvaluatePostfix(const std::string& expression, const std::map<std::string, ULONGLONG>& values,
                     READ_STACK_WORD readWord, const void* context, bool is64, ULONGLONG* result)
{
    const ULONGLONG mask = is64 ? ~0ULL : 0xFFFFFFFFULL;
    std::vector<ULONGLONG> stack;
    const std::vector<std::string> tokens = SplitWords(expression);
    for (const std::string& token : tokens) {
        const char first = token[0];
        if (token.size() == 1 && strchr("+-*/%@", first) != NULL) {
            if (stack.size() < 2) {
                return false;
            }
            const ULONGLONG right = stack.back();
            stack.pop_back();
            const ULONGLONG left = stack.back();
            if ((first == '/' || first == '%') && right == 0) {
                return false;
            }
            const ULONGLONG value = first == '+'   ? left + right
                                    : first == '-' ? left - right
                                    : first == '*' ? left * right
                                    : first == '/' ? left / right
                                    : first == '%' ? left % right
                                                   : left & (0 - right);  // @: aligned down to `right`
            stack.back() = value & mask;
        } else if (token == "^") {
            if (stack.empty() || !readWord(context, stack.back(), &stack.back())) {
                return false;
            }
            stack.back() &= mask;
        } else if (first == '$' || first == '.') {
            const auto value = values.find(token);
            if (value == values.end()) {
                return false;
            }
            stack.push_back(value->second & mask);
        } else {
            char* stop = NULL;
            const long long number = strtoll(token.c_str(), &stop, 10);
            if (stop == token.c_str() || *stop != '\0') {
                return false;
            }
            stack.push_back(static_cast<ULONGLONG>(number) & mask);
        }
    }
    if (stack.size() != 1) {
        return false;
    }
    *result = stack[0];
    return true;
}

bool WalkCrashedStack(HANDLE file, const std::wstring& symbolFolder, SYMBOL_CACHE* cache,
                      std::vector<STACK_FRAME>* frames)
{
    frames->clear();
    WALK walk;
    WALK_FRAME frame;
    if (!ReadWalkStart(file, &walk, &frame.Registers)) {
        return false;
    }
    FILE_WINDOW window;
    OpenFileWindow(file, walk.FileSize, &window);
    walk.Window = &window;
    walk.SymbolFolder = &symbolFolder;
    walk.Cache = cache;
    frame.FoundBy = FoundByContext;
    frame.Instruction = frame.Registers.Values[InstructionPointer];
    for (;;) {
        AddFrames(&walk, frame, frames);
        WALK_FRAME caller;
        if (frames->size() >= MostStackFrames || !FindCaller(&walk, frame, &caller)) {
            break;
        }
        frame = caller;
    }
    return true;
}

}  // namespace marovent
