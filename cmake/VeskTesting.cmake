# Test helpers: GoogleTest executables registered with ctest, and whole-program
# tests that run built programs.
include(CTest)
include(GoogleTest)

# vesk_add_gtest(NAME SOURCES src... [LIBS lib...])
function(vesk_add_gtest name)
  if(NOT VESK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
  # gtest_discover_tests splits a property value at its semicolons, which would
  # keep all but the first variable; the environment is set afterwards, on the
  # list of tests the discovery leaves in ${name}_TESTS.
  set(_env "VESK_BIN_DIR=${CMAKE_BINARY_DIR}/bin;VESK_LIB_DIR=${CMAKE_BINARY_DIR}/lib;VESK_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  set(_env_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cmake)
  file(WRITE ${_env_file}
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${_env}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_env_file})
endfunction()
