# Start-up and command-call benchmark (not a test): bench/startup/run_bench.py.
add_executable(bench_bare_window ${CMAKE_SOURCE_DIR}/bench/startup/bare_window.cpp)
target_link_libraries(bench_bare_window PRIVATE PkgConfig::GTK)
add_custom_target(bench_startup
  COMMAND ${CMAKE_COMMAND} -E env STEMCARD_BINARY_DIR=${CMAKE_BINARY_DIR}
          python3 ${CMAKE_SOURCE_DIR}/bench/startup/run_bench.py
  DEPENDS bench_bare_window stemcard-bench stemcard-automation
  USES_TERMINAL)
