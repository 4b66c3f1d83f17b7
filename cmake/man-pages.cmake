# Manual pages are installed compressed, as Debian's policy and man-db
# expect: gzip -9n, so that the same page gives the same bytes on every
# build (no name, no time stamp in the header).

find_program(GZIP gzip REQUIRED)

# Installs each page given, compressed, in the section its name ends in.
function(copybench_install_man_pages)
  foreach(page ${ARGN})
    get_filename_component(name ${page} NAME)
    string(REGEX REPLACE "^.*\\." "" section ${name})
    set(compressed ${PROJECT_BINARY_DIR}/man/${name}.gz)
    add_custom_command(OUTPUT ${compressed}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND sh -c "\"$0\" -9n -c \"$1\" > \"$2\"" ${GZIP} ${page} ${compressed}
      DEPENDS ${page}
      COMMENT "Compressing the manual page ${name}"
      VERBATIM)
    add_custom_target(man.${name} ALL DEPENDS ${compressed})
    install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
endfunction()
