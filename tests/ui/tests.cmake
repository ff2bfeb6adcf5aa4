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

# The Node.js version check of scripts/install-deps.sh (needs only bash).
add_test(NAME ui_node_version
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/node_version_test.sh)
set_tests_properties(ui_node_version PROPERTIES TIMEOUT 60 LABELS ui)
