if(STEMCARD_BUILD_TESTS)
  include(${CMAKE_SOURCE_DIR}/bench/mappings/CMakeLists.txt)
endif()
