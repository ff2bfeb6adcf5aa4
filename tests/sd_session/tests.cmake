# The runner test drives build/stemcard-invoke; build it with the tests.
if(TARGET test_sd_session AND TARGET stemcard-invoke)
  add_dependencies(test_sd_session stemcard-invoke)
endif()
