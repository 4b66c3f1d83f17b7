# The sweep's sources but its main and its extra ways, for the Linux build
# (bench/CMakeLists.txt) and the Windows one (bench/windows/): those of every
# system, and each system's own.
set(copybench_sweep_sources)
foreach(source benchmarks.cpp buffers.cpp flush.cpp mix.cpp options.cpp pages.cpp paired.cpp progress.cpp reporters.cpp rounds.cpp
               scaling.cpp sizes.cpp threads.cpp topology.cpp)
  list(APPEND copybench_sweep_sources ${CMAKE_CURRENT_LIST_DIR}/${source})
endforeach()
set(copybench_sweep_sources_linux)
foreach(source buffers_linux.cpp counters_linux.cpp pages_linux.cpp pinning_linux.cpp system_linux.cpp topology_linux.cpp
               tune_linux.cpp)
  list(APPEND copybench_sweep_sources_linux ${CMAKE_CURRENT_LIST_DIR}/${source})
endforeach()
set(copybench_sweep_sources_windows)
foreach(source buffers_windows.cpp counters_windows.cpp machine_windows.cpp pages_windows.cpp pinning_windows.cpp
               runtime_ways_windows.cpp system_windows.cpp topology_windows.cpp tune_windows.cpp)
  list(APPEND copybench_sweep_sources_windows ${CMAKE_CURRENT_LIST_DIR}/${source})
endforeach()
