# Front-end tests: Vitest (component and unit tests) and the TypeScript check, run in ui/.
find_program(STEMCARD_NPM npm)
if(STEMCARD_NPM)
  add_test(NAME ui_vitest
    COMMAND ${STEMCARD_NPM} test --silent
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui)
  add_test(NAME ui_typecheck
    COMMAND ${STEMCARD_NPM} run --silent typecheck
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui)
  set_tests_properties(ui_vitest ui_typecheck PROPERTIES TIMEOUT 600 LABELS ui)
else()
  message(WARNING "npm not found: front-end tests are not registered")
endif()
