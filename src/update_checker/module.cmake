# The public root certificates the update check trusts are compiled into the program from
# Debian's CA bundle (package ca-certificates); the system store is not read at run time.
set(STEMCARD_CA_BUNDLE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH "PEM bundle of public roots to embed")
if(NOT EXISTS ${STEMCARD_CA_BUNDLE})
  message(FATAL_ERROR "CA bundle ${STEMCARD_CA_BUNDLE} not found (install the package ca-certificates)")
endif()
set(_roots_cpp ${CMAKE_BINARY_DIR}/generated/embedded_roots.cpp)
add_custom_command(
  OUTPUT ${_roots_cpp}
  COMMAND ${CMAKE_COMMAND} -DIN=${STEMCARD_CA_BUNDLE} -DOUT=${_roots_cpp}
          -P ${CMAKE_SOURCE_DIR}/src/update_checker/embed_roots.cmake
  DEPENDS ${STEMCARD_CA_BUNDLE} ${CMAKE_SOURCE_DIR}/src/update_checker/embed_roots.cmake
  COMMENT "Embedding the public root certificates"
  VERBATIM)
target_sources(stemcard_core PRIVATE ${_roots_cpp})
