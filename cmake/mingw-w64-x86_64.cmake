# SPDX-License-Identifier: GPL-3.0-or-later
# Cross-building for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix), whose posix
# thread model gives std::thread and std::mutex. Used for the codec DLLs, GoogleTest and the program.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HIBARUNE_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HIBARUNE_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HIBARUNE_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${HIBARUNE_MINGW_PREFIX}-windres)

# Libraries and headers come from mingw-w64's root and from roots a build adds (scripts/windows adds the
# prefix it installs the codec and GoogleTest into).
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${HIBARUNE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static-libgcc and -static-libstdc++ alone still leave libwinpthread-1.dll to be found beside the
# program; -static takes the thread library in too, so a program needs only the system's DLLs and ours.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# The unit tests run under Wine when cross-built here.
find_program(HIBARUNE_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(HIBARUNE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HIBARUNE_WINE})
endif()
