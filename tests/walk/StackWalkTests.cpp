// The walk's evaluation of STACK CFI rules: Breakpad's postfix expressions over
// the caller's registers and the words of the stack, 32-bit arithmetic for x86.

#include "../../walk/StackWalk.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// A stack of four words from 0x1000: 0x1000 holds 0x2000, and so on.
bool ReadTestWord(const void*, ULONGLONG address, ULONGLONG* value)
{
    if (address < 0x1000 || address > 0x100c || address % 4 != 0) {
        return false;
    }
    *value = 0x2000 + (address - 0x1000) * 0x100;
    return true;
}

}  // namespace

TEST(StackWalk, EvaluatesCallFrameRules)
{
    const std::map<std::string, ULONGLONG> values = {{"$esp", 0x1000}, {"$ebp", 0x1008}, {".cfa", 0x1008}};
    const struct {
        const char* expression;
        bool is64;
        bool valid;
        ULONGLONG result;
    } rows[] = {
        {"$esp 4 +", false, true, 0x1004},
        {".cfa -4 + ^", false, true, 0x2400},
        {"$ebp ^", false, true, 0x2800},
        {"$esp 3 * 2 / 5 %", false, true, (0x1000 * 3 / 2) % 5},
        {"$ebp 16 @", false, true, 0x1000},
        {"$esp 4 -", false, true, 0xffc},
        {"0 4 -", false, true, 0xfffffffcULL},                   // x86 arithmetic wraps at 32 bits
        {"0 4 -", true, true, 0xfffffffffffffffcULL},
        {"$esp 0 /", false, false, 0},                          // division by zero
        {"$esp 0 %", false, false, 0},
        {"$esp +", false, false, 0},                            // an operator short of operands
        {"$esp 4", false, false, 0},                            // two values left
        {"", false, false, 0},
        {"$eax 4 +", false, false, 0},                          // a register not known
        {"$esp 64 + ^", false, false, 0},                       // off the stack
        {"4x", false, false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expression);
        ULONGLONG result = 0;
        EXPECT_EQ(row.valid, marovent::EvaluatePostfix(row.expression, values, ReadTestWord, NULL, row.is64, &result));
        if (row.valid) {
            EXPECT_EQ(row.result, result);
        }
    }
}
