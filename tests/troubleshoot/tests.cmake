# Sending the logs against a fake mail client and a fake file manager on a private
# session bus: the real handlers through the headless runner.
add_executable(fake_file_manager ${CMAKE_CURRENT_LIST_DIR}/desktop/fake_file_manager.cpp)
target_link_libraries(fake_file_manager PRIVATE PkgConfig::GLIB)
find_program(STEMCARD_DBUS_RUN_SESSION dbus-run-session)
find_program(STEMCARD_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT STEMCARD_PYTHON3)
  find_program(STEMCARD_PYTHON3 python3)
endif()
if(STEMCARD_DBUS_RUN_SESSION AND STEMCARD_PYTHON3)
  add_test(NAME troubleshoot_send_logs_desktop
           COMMAND ${STEMCARD_DBUS_RUN_SESSION} -- ${STEMCARD_PYTHON3} -m pytest -q -p no:cacheprovider
                   ${CMAKE_CURRENT_LIST_DIR}/desktop/send_logs_desktop_test.py
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/desktop)
  set_tests_properties(troubleshoot_send_logs_desktop PROPERTIES TIMEOUT 300
    ENVIRONMENT "STEMCARD_BINARY_DIR=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
endif()
