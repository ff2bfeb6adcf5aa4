if(STEMCARD_BUILD_TESTS)
  include(${CMAKE_SOURCE_DIR}/bench/conversion/CMakeLists.txt)
endif()
