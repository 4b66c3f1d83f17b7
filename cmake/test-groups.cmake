# copybench_test_groups(var file): the test classes of a Python test file,
# each run as a test of its own, read from the file so that a new class is
# a new test; a change to the file configures the build again.
function(copybench_test_groups var file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(STRINGS ${file} classes REGEX "^class [A-Za-z0-9_]+\\(")
  list(TRANSFORM classes REPLACE "^class ([A-Za-z0-9_]+)\\(.*$" "\\1")
  if(NOT classes)
    message(FATAL_ERROR "no test class in ${file}")
  endif()
  set(${var} ${classes} PARENT_SCOPE)
endfunction()
