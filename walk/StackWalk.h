// Walking a dump's crashed thread (the requesting or hung one, for a dump on
// request or of a hang) from the exception's context to the stack's end, the way
// Breakpad's stack walker does, so that a team that has a dump by hand sees on
// Windows the stack a crash server shows: the symbol files' call frame records
// where they have them, then the frame pointer (x86), then a scan of the stack
// for a return address into known code; and the calls inlined at each frame.
// The dump and the symbol folder are outside input: the walk reads only the
// thread's own stack memory, stops at MostStackFrames, scans a bounded window,
// and a forged stack or symbol file costs it no more than a real one.
#pragma once

#include "../symbols/SymbolLookup.h"

#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace marovent {

// A walk stops here: far deeper than any stack worth reading, and a recursion
// that ran out of stack shows its pattern long before.
const size_t MostStackFrames = 1024;
// The most of a thread's stack that is read: a thread's stack is a megabyte
// unless its creator asked for more.
const DWORD MostWalkedStackBytes = 16 * 1024 * 1024;

// How a frame was found, as the tool names it.
extern const char* const FoundByContext;        // the exception's context: the crashing instruction
extern const char* const FoundByCallFrameInfo;  // the symbol file's STACK CFI records
extern const char* const FoundByFramePointer;   // the callee's frame pointer (x86)
extern const char* const FoundByScan;           // a return address found on the stack
extern const char* const FoundByReturn;         // a return from a leaf function, simulated (x64)
extern const char* const FoundByInlining;       // a call inlined at the frame below it

struct STACK_FRAME {
    std::wstring Module;       // the module's file name; empty where no module holds the address
    ULONGLONG Address;         // the instruction (first frame) or the return address
    ULONGLONG ModuleOffset;    // Address less the module's base
    std::string Function;      // empty where no symbol file names it
    std::string File;
    unsigned long Line;        // 0 where the symbol file gives none
    bool Inlined;              // a call inlined into the frame that follows it
    const char* FoundBy;
};

// The symbol files already read, by path, shared by the walks of a listing's
// dumps (most name the same modules). NULL for a file that could not be read.
typedef std::map<std::wstring, std::shared_ptr<MODULE_SYMBOLS>> SYMBOL_CACHE;

// The frames of the crashed thread of the dump open at `file`, innermost first,
// named by the symbol files below `symbolFolder` (laid out as crash servers keep
// them). False where the dump holds no exception context, no stack of that
// thread, or is of another architecture than x86 and x64.
bool WalkCrashedStack(HANDLE file, const std::wstring& symbolFolder, SYMBOL_CACHE* cache,
                      std::vector<STACK_FRAME>* frames);

// The value of a rule of a STACK CFI record: Breakpad's postfix expressions of
// numbers, register names ($esp, .cfa), + - * / % @ (align) and ^ (the word the
// stack holds at an address). `readWord` reads a word of the stack, `wordBytes`
// long. False for an expression that does not leave exactly one value.
typedef bool (*READ_STACK_WORD)(const void* context, ULONGLONG address, ULONGLONG* value);
bool EvaluatePostfix(const std::string& expression, const std::map<std::string, ULONGLONG>& values,
                     READ_STACK_WORD readWord, const void* context, bool is64, ULONGLONG* result);

}  // namespace marovent
