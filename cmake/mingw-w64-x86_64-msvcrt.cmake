# Cross-build copybench-sweep for 64-bit Windows with Debian's mingw-w64,
# for the Windows build (cmake/mingw-w64-x86_64.cmake), which builds it
# with this toolchain in a tree of its own.
#
# The posix flavour of the compiler and its default C runtime, msvcrt:
# Google Benchmark needs std::mutex and std::condition_variable, which only
# the posix flavour's C++ library has, and that flavour's winpthreads is
# built for msvcrt.  The UCRT's memcpy is reached at run time instead (see
# bench/runtime_ways_windows.cpp).  Everything else is linked in
# statically, so the .exe needs nothing beside it but Windows.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix REQUIRED)
set(CMAKE_ASM_COMPILER ${CMAKE_C_COMPILER})
find_program(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
