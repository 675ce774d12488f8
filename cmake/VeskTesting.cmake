# GoogleTest executables registered with ctest; each links the testing library
# (testing/) and its main.
include(CTest)
include(GoogleTest)

# vesk_add_gtest(NAME SOURCES src... [LIBS lib...] [SERIAL])
# SERIAL: the tests measure time against a real display or clock and must not
# share the machine with the rest of a parallel ctest run.
function(vesk_add_gtest name)
  if(NOT VESK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vesk_gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(ARG_SERIAL)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()
