# What both MinGW-w64 toolchain files share: Debian's compilers of the win32
# thread model for `prefix`, and a search for libraries and headers below the
# target's own root only.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${prefix}-gcc-win32)
set(CMAKE_CXX_COMPILER ${prefix}-g++-win32)
set(CMAKE_RC_COMPILER ${prefix}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
