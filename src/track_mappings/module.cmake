# Workbook readers of the mapping import: XLSX packages (libzip + expat) and XLS compound
# files (libgsf). Their include folders go to those two files only, so the rest of the core
# keeps its compile lines.
pkg_check_modules(IMPORT_LIBS REQUIRED libzip expat libgsf-1)
set_source_files_properties(
  ${CMAKE_SOURCE_DIR}/src/track_mappings/import/xlsx.cpp
  ${CMAKE_SOURCE_DIR}/src/track_mappings/import/xls.cpp
  PROPERTIES INCLUDE_DIRECTORIES "${IMPORT_LIBS_INCLUDE_DIRS}" COMPILE_OPTIONS "${IMPORT_LIBS_CFLAGS_OTHER}")
target_link_libraries(stemcard_core PUBLIC ${IMPORT_LIBS_LINK_LIBRARIES})
