# The restart test drives build/stemcard-invoke; build it with the tests.
if(TARGET test_track_mappings AND TARGET stemcard-invoke)
  add_dependencies(test_track_mappings stemcard-invoke)
endif()
