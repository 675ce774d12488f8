# Test helpers: GoogleTest executables registered with ctest, and whole-program
# tests that run built programs.
include(CTest)
include(GoogleTest)

if(VESK_BUILD_TESTS)
  add_library(vesk_gtest_main STATIC ${CMAKE_CURRENT_LIST_DIR}/testing/vesk_test_main.cc)
  target_link_libraries(vesk_gtest_main PUBLIC GTest::gtest)
  target_compile_definitions(vesk_gtest_main PRIVATE
    VESK_DEFAULT_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    VESK_DEFAULT_LIB_DIR="${CMAKE_BINARY_DIR}/lib"
    VESK_DEFAULT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()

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
