# What tells, in every build, whether this host runs 32-bit x86 programs: the
# small archprobe program (the i386 build's copy is the one that matters) and
# the probe script in libexec/vesk, where mkupdate --check looks for it.
add_executable(archprobe ${CMAKE_CURRENT_LIST_DIR}/host/archprobe.c)
set_target_properties(archprobe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/libexec/vesk)
configure_file(${VESK_ROOT}/scripts/i386-probe ${CMAKE_BINARY_DIR}/libexec/vesk/i386-probe COPYONLY)

# vesk_install_stand_in(TARGET): our stand-in of an outside part goes into
# the stand-ins component, apart from the deliverables; its programs and
# libraries find the other stand-ins beside them.
function(vesk_install_stand_in target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  elseif(type STREQUAL "SHARED_LIBRARY")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  install(TARGETS ${target}
          RUNTIME DESTINATION stand-ins/bin COMPONENT stand-ins
          LIBRARY DESTINATION stand-ins/lib COMPONENT stand-ins
          ARCHIVE DESTINATION stand-ins/lib COMPONENT stand-ins)
endfunction()

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(VESK_ARCH i386)
else()
  set(VESK_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

# scripts/test's choice of suites and the probe run in every build; the demo
# runs on the release build it uses (and the i386 one where the probe says yes).
if(VESK_BUILD_TESTS)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME scripts_test COMMAND Python3::Interpreter ${VESK_ROOT}/scripts/tests/scripts_test.py)
  set_tests_properties(scripts_test PROPERTIES LABELS scripts TIMEOUT 300)
  if(CMAKE_BINARY_DIR STREQUAL "${VESK_ROOT}/build/release")
    add_test(NAME demo_test COMMAND Python3::Interpreter ${VESK_ROOT}/scripts/tests/scripts_test.py --demo)
    # Also with the vendor tools' tests, which scripts/test runs here where i386 programs run.
    set_tests_properties(demo_test PROPERTIES LABELS "scripts;tools" TIMEOUT 600 RUN_SERIAL TRUE)
  endif()
endif()
