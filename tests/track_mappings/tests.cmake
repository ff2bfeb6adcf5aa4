# The restart test drives build/stemcard-invoke; build it with the tests.
if(TARGET test_track_mappings AND TARGET stemcard-invoke)
  add_dependencies(test_track_mappings stemcard-invoke)
endif()
# The XLS tests build compound files with libgsf.
if(TARGET test_track_mappings)
  target_include_directories(test_track_mappings PRIVATE ${IMPORT_LIBS_INCLUDE_DIRS})
endif()
