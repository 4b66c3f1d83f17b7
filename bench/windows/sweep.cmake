# copybench-sweep.exe, for the Windows build: built in a tree of its own
# (this directory's CMakeLists.txt) with cmake/mingw-w64-x86_64-msvcrt.cmake,
# since Google Benchmark needs the posix flavour of the compiler, whose
# runtime is msvcrt, while copybench.exe and the tests keep the UCRT.  The
# library is Debian's own source of the version libbenchmark-dev has,
# fetched by scripts/fetch-benchmark-source into a cache outside the sources.
if(DEFINED ENV{XDG_CACHE_HOME} AND IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
  set(copybench_cache $ENV{XDG_CACHE_HOME}/copybench)
else()
  set(copybench_cache $ENV{HOME}/.cache/copybench)
endif()
set(BENCHMARK_SOURCE_DIR ${copybench_cache}/benchmark CACHE PATH
    "Google Benchmark's sources, Debian's, built for Windows (scripts/fetch-benchmark-source)")
find_program(MINGW_POSIX_CXX x86_64-w64-mingw32-g++-posix)
if(NOT EXISTS ${BENCHMARK_SOURCE_DIR}/CMakeLists.txt)
  copybench_left_out("copybench-sweep.exe"
                     "the Debian source of Google Benchmark in ${BENCHMARK_SOURCE_DIR} (scripts/fetch-benchmark-source)")
  return()
endif()
if(NOT MINGW_POSIX_CXX)
  copybench_left_out("copybench-sweep.exe" "the posix flavour of the mingw-w64 g++ (g++-mingw-w64-x86-64-posix)")
  return()
endif()

include(ExternalProject)
set(SWEEP_WINDOWS_DIR ${CMAKE_BINARY_DIR}/sweep)
ExternalProject_Add(sweep-windows
  SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}
  BINARY_DIR ${SWEEP_WINDOWS_DIR}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64-x86_64-msvcrt.cmake
             -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
             -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR}
             -DBENCHMARK_SOURCE_DIR=${BENCHMARK_SOURCE_DIR}
             -DBUILD_TESTING=${BUILD_TESTING}
  BUILD_ALWAYS ON
  INSTALL_COMMAND "")
set(COPYBENCH_SWEEP_EXE ${SWEEP_WINDOWS_DIR}/copybench-sweep.exe)
set(COPYBENCH_SWEEP_BROKEN_EXE ${SWEEP_WINDOWS_DIR}/copybench-sweep-broken.exe)
set(COPYBENCH_SWEEP_EXE ${COPYBENCH_SWEEP_EXE} PARENT_SCOPE)
set(COPYBENCH_SWEEP_BROKEN_EXE ${COPYBENCH_SWEEP_BROKEN_EXE} PARENT_SCOPE)

install(PROGRAMS ${COPYBENCH_SWEEP_EXE} DESTINATION .)
# Stripped where the install strips (cpack does), as a target of this tree
# would be.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/copybench-sweep.exe\" COMMAND_ERROR_IS_FATAL ANY)
endif()")

# The chart, with its modules beside it, where it looks for them first; and
# the manual pages as plain text, for a system with no man.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/bench/copybench-plot DESTINATION .)
file(GLOB plot_modules CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/copybench_plot/*.py)
install(FILES ${plot_modules} DESTINATION copybench_plot)
find_program(GROFF groff NO_CMAKE_FIND_ROOT_PATH)
if(GROFF)
  set(page_texts)
  foreach(page copybench copybench-sweep copybench-plot)
    set(text ${CMAKE_BINARY_DIR}/${page}.txt)
    add_custom_command(OUTPUT ${text}
      COMMAND ${GROFF} -man -Tascii -P-cbou ${PROJECT_SOURCE_DIR}/man/${page}.1 > ${text}
      DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}.1 VERBATIM)
    list(APPEND page_texts ${text})
  endforeach()
  add_custom_target(manual-page-texts ALL DEPENDS ${page_texts})
  install(FILES ${page_texts} DESTINATION .)
else()
  copybench_left_out("the manual page texts in the Windows zip" "groff (groff-base)")
endif()
