# Cross-builds for 64-bit Windows with MinGW-w64's g++ (Debian:
# g++-mingw-w64-x86-64), in its posix thread model, and runs what it builds
# under Wine (Debian: wine64 wine) when Wine is there.
#
#   cmake --workflow --preset windows-mingw
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime, libgcc and winpthreads linked in: the programs then need
# only the DLLs that every Windows has (KERNEL32 and msvcrt), not MinGW's.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Wine runs the tests, in a prefix of this build's own; a prefix is made on
# first use. Its own messages stay off (WINEDEBUG=-all), and a new prefix
# does not offer to download Mono or Gecko, which no test needs.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(COUNTED_PTR_WINE_EXE NAMES wine wine64)
  if(COUNTED_PTR_WINE_EXE)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        "${CMAKE_COMMAND};-E;env;WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;${COUNTED_PTR_WINE_EXE}"
    )
  endif()
endif()
