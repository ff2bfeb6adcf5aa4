if(STEMCARD_BUILD_TESTS)
  include(${CMAKE_SOURCE_DIR}/bench/reverse/CMakeLists.txt)
endif()
