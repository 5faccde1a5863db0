# What both MinGW-w64 toolchain files share: Debian's compilers of the win32
# thread model for `prefix`, and a search for libraries and headers below the
# target's own root only, and below each folder of CMAKE_PREFIX_PATH (an unpacked
# package: -DCMAKE_PREFIX_PATH=DIR finds its config, as a native build does).
# The package ships these files too, for an application's own cross build.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${prefix}-gcc-win32)
set(CMAKE_CXX_COMPILER ${prefix}-g++-win32)
set(CMAKE_RC_COMPILER ${prefix}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${prefix} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
