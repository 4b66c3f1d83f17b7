# The table of ways, x86_64/ways.json, made into the C++ table's rows, and
# the library of the routines of this folder's ways: a way is its row there
# and, unless the row names a routine of its own elsewhere (copybench's
# three in src/functs.S, the C runtime's wrappers in ways.h), the routine
# copy_<name> in x86_64/<name>.S.  A row holds the way's name, description,
# legend, colour, family, the CPU features it needs, whether it uses string
# moves, the width of its vector moves, and the strategy the tests hold its
# routine to (tests/way_table.py reads that; null for the C runtime's).
set(copybench_ways_dir ${CMAKE_CURRENT_LIST_DIR}/x86_64)

# copybench_add_ways(target [sources...]): a static library of the folder's
# routines and the sources given, whose users include the generated rows
# (ways_table.h, read by bench/ways.h).
function(copybench_add_ways target)
  set(table_file ${copybench_ways_dir}/ways.json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table_file})
  file(READ ${table_file} table)
  string(JSON count LENGTH "${table}")
  math(EXPR last "${count} - 1")
  set(rows "")
  set(routines "")
  set(sources "")
  foreach(i RANGE ${last})
    string(JSON name GET "${table}" ${i} name)
    string(JSON routine ERROR_VARIABLE no_routine GET "${table}" ${i} routine)
    if(no_routine)
      set(routine copy_${name})
      set(source ${copybench_ways_dir}/${name}.S)
      if(NOT EXISTS ${source})
        message(FATAL_ERROR "The way ${name} has a row in ${table_file} but no routine: "
                            "write copy_${name} in ${source}, or name the routine elsewhere in the row")
      endif()
      list(APPEND sources ${source})
      string(APPEND routines " \\\n\tX(${routine})")
    endif()
    set(fields "")
    foreach(field description legend colour family needs)
      string(JSON value GET "${table}" ${i} ${field})
      string(REPLACE "\\" "\\\\" value "${value}")
      string(REPLACE "\"" "\\\"" value "${value}")
      string(APPEND fields ", \"${value}\"")
    endforeach()
    string(JSON string_moves GET "${table}" ${i} string_moves)
    string(JSON vector_bytes GET "${table}" ${i} vector_bytes)
    if(string_moves)
      set(string_moves true)
    else()
      set(string_moves false)
    endif()
    string(APPEND rows " \\\n\tX(${name}, ${routine}${fields}, ${string_moves}, ${vector_bytes})")
  endforeach()
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/ways_table)
  # Written only when it changes, so that a configure rebuilds nothing else.
  file(CONFIGURE OUTPUT ${generated}/ways_table.h @ONLY CONTENT
"/* Made by bench/ways/ways.cmake from bench/ways/x86_64/ways.json: edit that. */
#ifndef COPYBENCH_WAYS_TABLE_H
#define COPYBENCH_WAYS_TABLE_H

/* The routines of bench/ways/x86_64, each X(routine). */
#define COPYBENCH_ASM_ROUTINES(X)@routines@

/* Every way, in the table's order, each
 * X(name, routine, description, legend, colour, family, needs, string_moves, vector_bytes). */
#define COPYBENCH_WAYS(X)@rows@

#endif
")
  add_library(${target} STATIC ${sources} ${ARGN})
  target_include_directories(${target} PUBLIC ${generated})
  # The same routines, copybench's three among them, as position-independent
  # objects with the table's rows, for the library copybench-trace --try
  # preloads into another program (Linux only).
  if(NOT WIN32)
    add_library(${target}_pic OBJECT ${sources} ${PROJECT_SOURCE_DIR}/src/functs.S)
    set_target_properties(${target}_pic PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_include_directories(${target}_pic PUBLIC ${generated} ${PROJECT_SOURCE_DIR}/src)
  endif()
endfunction()
