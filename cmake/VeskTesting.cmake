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
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    vesk_gate_discovery(${name})
  endif()
endfunction()

# Discovery runs the test program when ctest starts. Where this host cannot run
# the 32-bit build's programs that would abort the whole ctest run, including
# the static checks (ctest -L static); instead each test program becomes one
# test that fails with the probe's answer, and the static checks still run.
function(vesk_gate_discovery name)
  get_property(includes DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  list(POP_BACK includes discovery)
  set(gate ${CMAKE_CURRENT_BINARY_DIR}/${name}_i386_gate.cmake)
  file(WRITE ${gate}
    "# Generated: runs the discovery of ${name} only where i386 programs run.\n"
    "execute_process(COMMAND [==[${VESK_ROOT}/scripts/i386-probe]==]\n"
    "                [==[${CMAKE_BINARY_DIR}/libexec/vesk/archprobe]==]\n"
    "                RESULT_VARIABLE vesk_probe_status OUTPUT_VARIABLE vesk_probe_answer\n"
    "                ERROR_VARIABLE vesk_probe_answer OUTPUT_STRIP_TRAILING_WHITESPACE\n"
    "                ERROR_STRIP_TRAILING_WHITESPACE)\n"
    "if(vesk_probe_status EQUAL 0)\n"
    "  include([==[${discovery}]==])\n"
    "else()\n"
    "  add_test(${name}.not_run_here [==[${CMAKE_COMMAND}]==] -E echo\n"
    "           \"${name} was built but not run: i386 probe: \${vesk_probe_answer}\")\n"
    "  set_tests_properties(${name}.not_run_here PROPERTIES WILL_FAIL TRUE)\n"
    "endif()\n")
  list(APPEND includes ${gate})
  set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES ${includes})
endfunction()
