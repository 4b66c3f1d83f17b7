# The sweep's sources but its main and its extra ways, for the Linux build
# (bench/CMakeLists.txt) and the Windows one (bench/windows/): those of every
# system, and each system's own, in linux/ and windows/.
set(copybench_sweep_sources)
foreach(source benchmarks.cpp buffers.cpp context.cpp filter.cpp flush.cpp host_speed.cpp mix.cpp options.cpp pages.cpp paired.cpp plan.cpp progress.cpp
               record.cpp report.cpp reporters.cpp rounds.cpp scaling.cpp scheduler.cpp sizes.cpp threads.cpp topology.cpp
               trials.cpp tune_reach.cpp verdicts.cpp visit.cpp ways_listing.cpp)
  list(APPEND copybench_sweep_sources ${CMAKE_CURRENT_LIST_DIR}/${source})
endforeach()
set(copybench_sweep_sources_linux)
foreach(source buffers.cpp counters.cpp pages.cpp pinning.cpp system.cpp topology.cpp tune.cpp)
  list(APPEND copybench_sweep_sources_linux ${CMAKE_CURRENT_LIST_DIR}/linux/${source})
endforeach()
set(copybench_sweep_sources_windows)
foreach(source buffers.cpp counters.cpp machine.cpp pages.cpp pinning.cpp runtime_ways.cpp system.cpp topology.cpp tune.cpp)
  list(APPEND copybench_sweep_sources_windows ${CMAKE_CURRENT_LIST_DIR}/windows/${source})
endforeach()
