# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads); tests run in Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARVONIX_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARVONIX_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARVONIX_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TARVONIX_MINGW}-windres)

# Libraries come from the toolchain and the prefixes in CMAKE_PREFIX_PATH (Qt, OpenSSL built
# for Windows), never from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TARVONIX_MINGW} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config (libzstd) reads the .pc files of the toolchain and of CMAKE_PREFIX_PATH's prefixes,
# which FindPkgConfig adds, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${TARVONIX_MINGW}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(TARVONIX_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
    if(TARVONIX_WINE)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVONIX_WINE})
    endif()
endif()
