# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix-thread
# flavour: std::thread and friends work, winpthread is linked statically).
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
# ctest runs the Windows test programs through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_qv_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_qv_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_qv_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_qv_triple}-windres)
set(CMAKE_AR ${_qv_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_qv_triple}-ranlib CACHE FILEPATH "")
find_program(QUORVANE_MINGW_OBJDUMP NAMES ${_qv_triple}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${_qv_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian installs the 64-bit loader as /usr/lib/wine/wine64; the `wine`
# wrapper on PATH falls back to it when no 32-bit Wine is installed, but
# prints a hint about wine32 on every start unless WINEDEBUG is -all.
find_program(QUORVANE_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
if(NOT QUORVANE_WINE)
  find_program(QUORVANE_WINE NAMES wine64 wine)
endif()
if(QUORVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVANE_WINE})
endif()
