# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the posix thread model, which
# std::thread and Qt need). Used both for building Qt and libmosquitto (scripts/windows-toolchain)
# and for building the project (scripts/windows).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TILT_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TILT_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TILT_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TILT_MINGW_TRIPLET}-windres)

# Libraries, headers and packages come only from the MinGW sysroot and from the prefixes the
# caller names (the cross-built Qt and libmosquitto), never from the Linux host; programs (moc,
# uic, rcc) come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TILT_MINGW_TRIPLET})
if(CMAKE_PREFIX_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH})
endif()
if(CMAKE_INSTALL_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_INSTALL_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
