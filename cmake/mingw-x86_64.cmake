# Cross-compiles for 64-bit x86 Windows (x64) with Debian's MinGW-w64 (win32 thread model).
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(prefix x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
