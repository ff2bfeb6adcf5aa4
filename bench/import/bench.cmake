# Import preview of a 100-column x 33-row file in CSV, XLSX and XLS:
#   ninja -C build bench_import && bench/import/run.sh
add_executable(bench_import ${CMAKE_SOURCE_DIR}/bench/import/import_bench.cpp)
target_link_libraries(bench_import PRIVATE stemcard_core)
