// Calls that only newer Windows has. The watcher and the client library must load
// on Windows XP SP3, where importing such a function would stop the program from
// starting at all, so they are looked up when needed and skipped where absent.
#pragma once

#include <windows.h>

#include <cstring>

// The named export of an already loaded system DLL as a typed pointer, or NULL
// where this Windows lacks it. `Function` is the pointer type of the call.
template <typename Function>
Function FindSystemFunction(const char* moduleName, const char* functionName)
{
    Function function = NULL;
    HMODULE module = GetModuleHandleA(moduleName);
    FARPROC address = module != NULL ? GetProcAddress(module, functionName) : NULL;
    // Copied rather than cast: the two pointer types differ, and a copy says so
    // without tripping the compilers' function-cast warnings.
    static_assert(sizeof(function) == sizeof(address), "function pointers differ in size");
    memcpy(&function, &address, sizeof(function));
    return function;
}
