# Wine's preloader: the part of Wine that holds the addresses Wine needs at
# fixed places (its shared user data page at 0x7ffe0000 among them) before
# anything else is loaded.  Without it the loader's heap, which the kernel
# starts at a random place up to 1 GiB above the loader, covers that page
# about once in 7000 starts, and Wine then ends at once with status 1,
# saying nothing under WINEDEBUG=-all.  The loader runs it from its own
# directory; Debian ships it apart (wine64-preloader).
#   copybench_wine_preloader(WINE64 VAR): VAR is its path, or empty
function(copybench_wine_preloader wine64 var)
  file(REAL_PATH ${wine64} loader)
  get_filename_component(dir ${loader} DIRECTORY)
  if(EXISTS ${dir}/wine64-preloader)
    set(${var} ${dir}/wine64-preloader PARENT_SCOPE)
  else()
    set(${var} "" PARENT_SCOPE)
  endif()
endfunction()
