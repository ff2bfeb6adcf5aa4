# The XLSX reader of the mapping import: packages through libzip + expat. Their include
# folders go to that file only, so the rest of the core keeps its compile lines. XLS
# compound files are read by our own code.
pkg_check_modules(IMPORT_LIBS REQUIRED libzip expat)
set_source_files_properties(
  ${CMAKE_SOURCE_DIR}/src/track_mappings/import/xlsx.cpp
  PROPERTIES INCLUDE_DIRECTORIES "${IMPORT_LIBS_INCLUDE_DIRS}" COMPILE_OPTIONS "${IMPORT_LIBS_CFLAGS_OTHER}")
target_link_libraries(stemcard_core PUBLIC ${IMPORT_LIBS_LINK_LIBRARIES})
