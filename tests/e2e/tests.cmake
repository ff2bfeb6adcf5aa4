# End-to-end tests: every tests/e2e/test_*.py file is one CTest test, run by pytest against
# the test build of the program (stemcard-automation) under a private Xvfb display.
find_program(STEMCARD_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT STEMCARD_PYTHON3)
  find_program(STEMCARD_PYTHON3 python3)
endif()
file(GLOB _e2e_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/test_*.py)
foreach(_f ${_e2e_files})
  get_filename_component(_n ${_f} NAME_WE)
  string(REGEX REPLACE "^test_" "" _n ${_n})
  add_test(NAME e2e_${_n}
           COMMAND ${STEMCARD_PYTHON3} -m pytest -q -p no:cacheprovider ${_f}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e)
  # Each file starts its own Xvfb display (chosen by Xvfb), so files may run side by side.
  set_tests_properties(e2e_${_n} PROPERTIES
    TIMEOUT 600
    PROCESSORS 2
    LABELS e2e
    ENVIRONMENT "STEMCARD_BINARY_DIR=${CMAKE_BINARY_DIR};STEMCARD_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1")
endforeach()
