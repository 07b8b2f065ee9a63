# Cross-compiles for Windows x64 with Debian's MinGW-w64 (the POSIX-thread compilers, for
# std::thread and std::mutex). The libraries built for Windows by scripts/windows.sh live in one
# prefix, ZOAI_WIN_PREFIX; programs that run during the build (moc, the Thrift compiler) are
# the Linux ones.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/ZoAiMingw.cmake -DZOAI_WIN_PREFIX=<prefix> ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(ZOAI_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZOAI_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZOAI_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZOAI_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${ZOAI_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${ZOAI_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

# The prefix reaches try_compile() projects too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZOAI_WIN_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${ZOAI_MINGW_TRIPLET})
if(ZOAI_WIN_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${ZOAI_WIN_PREFIX} ${ZOAI_WIN_PREFIX}/qt)
  set(ENV{PKG_CONFIG_LIBDIR} ${ZOAI_WIN_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
# Libraries and headers from the Windows prefix only; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run through Wine (ctest, gtest_discover_tests).
find_program(ZOAI_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(ZOAI_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZOAI_WINE})
endif()
