# Cross-build copybench-sweep for 64-bit Windows with Debian's mingw-w64,
# for the Windows build (cmake/mingw-w64-x86_64.cmake), which builds it
# with this toolchain in a tree of its own.
#
# The posix flavour of the compiler and its default C runtime, msvcrt:
# Google Benchmark needs std::mutex and std::condition_variable, which only
# the posix flavour's C++ library has, and that flavour's winpthreads is
# built for msvcrt.  The UCRT's memcpy is reached at run time instead (see
# bench/windows/runtime_ways.cpp).  Everything else is linked in
# statically, so the .exe needs nothing beside it but Windows.

set(MINGW_FLAVOUR posix)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64-compilers.cmake)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
