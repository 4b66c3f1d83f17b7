# copybench_crt_noglob(var): mingw-w64's CRT_noglob.o, which, linked into a
# Windows program, makes its start-up pass the command line to main as
# typed, whatever the toolchain's default for expanding wildcards.
function(copybench_crt_noglob var)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=CRT_noglob.o
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}")
    message(FATAL_ERROR "mingw-w64's CRT_noglob.o not found")
  endif()
  set(${var} ${path} PARENT_SCOPE)
endfunction()
