# Audio engine benchmarks: the mixing callback (Google Benchmark), peaks against a plain
# read of the same file, and the CPU the started engine uses while no mixer plays.
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(bench_mixer ${CMAKE_SOURCE_DIR}/bench/audio_engine/mix_bench.cpp)
  target_link_libraries(bench_mixer PRIVATE stemcard_core benchmark::benchmark)
else()
  message(WARNING "Google Benchmark not found: bench_mixer is not built")
endif()
add_executable(bench_peaks ${CMAKE_SOURCE_DIR}/bench/audio_engine/peaks_bench.cpp)
target_link_libraries(bench_peaks PRIVATE stemcard_core)
add_executable(bench_audio_idle ${CMAKE_SOURCE_DIR}/bench/audio_engine/idle_bench.cpp)
target_link_libraries(bench_audio_idle PRIVATE stemcard_core)
