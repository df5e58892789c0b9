# Cross build for 64-bit Windows with Debian's mingw-w64 toolchain (the posix
# thread model: threads come from winpthreads). Programs run under wine.
#
# KESTRO_WINDOWS_DEPS (a cache variable or the environment) names the prefix
# of the cross-built dependencies (scripts/build-windows-deps.sh); it is
# searched before the toolchain's own root.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

if(NOT KESTRO_WINDOWS_DEPS AND DEFINED ENV{KESTRO_WINDOWS_DEPS})
  set(KESTRO_WINDOWS_DEPS $ENV{KESTRO_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH ${KESTRO_WINDOWS_DEPS} /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the Windows programs through wine.
find_program(WINE_PROGRAM NAMES wine wine64)
if(WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_PROGRAM})
endif()
