# Cross-build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64),
# and run what it builds under Wine.
#
#   cmake --preset windows
#
# The programs link against the Universal C Runtime that ships with every
# Windows 10 and 11, not the old msvcrt that mingw-w64 picks by default: the
# old one has no timespec_get and cannot print the twenty exact decimals
# copybench shows.  Everything else, the compiler's own runtime included,
# is linked in statically, so an .exe needs nothing beside it but Windows.
# copybench-sweep.exe is the exception: Google Benchmark needs the posix
# flavour, so it is built in a tree of its own with
# mingw-w64-x86_64-msvcrt.cmake (see bench/windows/sweep.cmake).

# The win32 flavour of the compiler, whatever the system's default: the
# posix one brings winpthreads, whose static library is built for msvcrt.
set(MINGW_FLAVOUR win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64-compilers.cmake)

# The driver's default libraries name msvcrt in gcc's specs; a copy of the
# specs with msvcrt replaced by ucrt is the one place to change that, so
# that no part of the C runtime can still bind to msvcrt.
set(MINGW_UCRT_SPECS ${CMAKE_BINARY_DIR}/ucrt.specs)
if(NOT EXISTS ${MINGW_UCRT_SPECS})
  execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpspecs
                  OUTPUT_VARIABLE specs COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "-lmsvcrt" "-lucrt" specs "${specs}")
  file(WRITE ${MINGW_UCRT_SPECS} "${specs}")
endif()
set(mingw_ucrt "-D_UCRT -specs=${MINGW_UCRT_SPECS}")
set(CMAKE_C_FLAGS_INIT "${mingw_ucrt}")
set(CMAKE_CXX_FLAGS_INIT "${mingw_ucrt}")
set(CMAKE_ASM_FLAGS_INIT "${mingw_ucrt}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-specs=${MINGW_UCRT_SPECS} -static")

# Tests and other built programs run under Wine, quietly, in a Wine prefix
# of the build's own.
find_program(WINE64 wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(WINE64)
  set(WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all WINEPREFIX=${WINEPREFIX} ${WINE64})
endif()
