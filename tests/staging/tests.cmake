# The start-up sweep through the headless runner (real start-up steps, private TMPDIR).
if(TARGET stemcard-invoke)
  add_test(NAME staging.startup_sweep
           COMMAND sh ${CMAKE_SOURCE_DIR}/tests/staging/startup_sweep.sh $<TARGET_FILE:stemcard-invoke>)
  if(TARGET test_staging)
    add_dependencies(test_staging stemcard-invoke)
  endif()
endif()
