# The headless runner test drives build/stemcard-invoke; build it with the tests.
if(TARGET test_conversion AND TARGET stemcard-invoke)
  add_dependencies(test_conversion stemcard-invoke)
endif()
