# The window shell and the program. The shell's GTK-free logic (asset lookup, permissions,
# IPC routing, headless shell) is part of the core so it is unit-tested; the GTK layer is a
# library of its own that only the program links.
file(GLOB _shell_logic CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/logic/*.cpp)
target_sources(stemcard_core PRIVATE ${_shell_logic})

# The script injected into our pages lives with the front end (type-checked there) and is
# compiled in as text.
set(_page_script ${CMAKE_SOURCE_DIR}/ui/src/shell/pageScript.js)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_page_script})
file(READ ${_page_script} STEMCARD_PAGE_SCRIPT)
string(FIND "${STEMCARD_PAGE_SCRIPT}" ")STEMCARD_JS\"" _delimiter_at)
if(NOT _delimiter_at EQUAL -1)
  message(FATAL_ERROR "pageScript.js contains the raw string's closing delimiter")
endif()
configure_file(${CMAKE_SOURCE_DIR}/src/shell/logic/page_script.cpp.in
               ${CMAKE_BINARY_DIR}/generated/page_script.cpp @ONLY)
target_sources(stemcard_core PRIVATE ${CMAKE_BINARY_DIR}/generated/page_script.cpp)

add_library(stemcard_shell STATIC ${CMAKE_SOURCE_DIR}/src/shell/gtk_shell.cpp ${CMAKE_SOURCE_DIR}/src/shell/gtk_builtins.cpp
            ${CMAKE_SOURCE_DIR}/src/shell/gtk_dialogs.cpp ${CMAKE_SOURCE_DIR}/src/shell/gtk_drag_drop.cpp)
target_link_libraries(stemcard_shell PUBLIC stemcard_core PkgConfig::GTK)

# ---- embedded front end ----------------------------------------------------------------
add_executable(embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI)

set(_ui_dir ${CMAKE_SOURCE_DIR}/ui)
set(_assets_cpp ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
if(STEMCARD_BUILD_UI AND EXISTS ${_ui_dir}/package.json)
  find_program(NPM npm REQUIRED)
  file(GLOB_RECURSE _ui_sources CONFIGURE_DEPENDS
       ${_ui_dir}/src/* ${_ui_dir}/public/* ${_ui_dir}/index.html ${_ui_dir}/*.ts ${_ui_dir}/*.js ${_ui_dir}/*.json)
  list(FILTER _ui_sources EXCLUDE REGEX "/node_modules/|/dist/")
  # npm records an install in node_modules/.package-lock.json: packages are installed again
  # only when the lock file is newer, not once per build folder.
  set(_npm_stamp ${_ui_dir}/node_modules/.package-lock.json)
  set(_lock ${_ui_dir}/package.json)
  set(_npm_install install)
  if(EXISTS ${_ui_dir}/package-lock.json)
    set(_lock ${_ui_dir}/package-lock.json)
    set(_npm_install ci)
  endif()
  add_custom_command(
    OUTPUT ${_npm_stamp}
    COMMAND ${NPM} ${_npm_install} --no-audit --no-fund
    COMMAND ${CMAKE_COMMAND} -E touch ${_npm_stamp}
    DEPENDS ${_lock}
    WORKING_DIRECTORY ${_ui_dir}
    COMMENT "Installing the front end's npm packages"
    VERBATIM)
  set(_dist_stamp ${CMAKE_BINARY_DIR}/ui-dist.stamp)
  add_custom_command(
    OUTPUT ${_dist_stamp}
    COMMAND ${NPM} run build
    COMMAND ${CMAKE_COMMAND} -E touch ${_dist_stamp}
    DEPENDS ${_npm_stamp} ${_ui_sources}
    WORKING_DIRECTORY ${_ui_dir}
    COMMENT "Building the front end"
    VERBATIM)
  set(_assets_dir ${_ui_dir}/dist)
  set(_assets_deps ${_dist_stamp})
else()
  set(_assets_dir ${CMAKE_SOURCE_DIR}/tools/placeholder)
  file(GLOB_RECURSE _assets_deps CONFIGURE_DEPENDS ${_assets_dir}/*)
endif()
add_custom_command(
  OUTPUT ${_assets_cpp}
  COMMAND embed_assets ${_assets_cpp} ${_assets_dir}
  DEPENDS embed_assets ${_assets_deps}
  COMMENT "Embedding the front end"
  VERBATIM)
add_library(stemcard_assets STATIC ${_assets_cpp})
target_link_libraries(stemcard_assets PUBLIC stemcard_core)

# ---- the program ---------------------------------------------------------------------
add_executable(stemcard ${CMAKE_SOURCE_DIR}/src/lib/main.cpp)
target_link_libraries(stemcard PRIVATE stemcard_shell stemcard_assets)

if(STEMCARD_BUILD_TESTS)
  # The same program answering WebKitWebDriver (--automation), for end-to-end tests.
  add_executable(stemcard-automation ${CMAKE_SOURCE_DIR}/src/lib/main.cpp)
  target_compile_definitions(stemcard-automation PRIVATE STEMCARD_AUTOMATION=1)
  target_link_libraries(stemcard-automation PRIVATE stemcard_shell stemcard_assets)

  # The program ending at its first answered page command, for the start-up benchmark.
  add_executable(stemcard-bench ${CMAKE_SOURCE_DIR}/src/lib/main.cpp)
  target_compile_definitions(stemcard-bench PRIVATE STEMCARD_BENCH=1)
  target_link_libraries(stemcard-bench PRIVATE stemcard_shell stemcard_assets)

  # Headless command runner: build/stemcard-invoke COMMAND [JSON-ARGS]
  add_executable(stemcard-invoke ${CMAKE_SOURCE_DIR}/src/shell/invoke_main.cpp)
  target_link_libraries(stemcard-invoke PRIVATE stemcard_core)
endif()
