# Install components and their tarballs. "delivery" is what ships to the
# machines that run our programs (the i386 build), "stand-ins" our own versions
# of the outside libraries they link, "tools" the vendor-side programs (the
# release build). CPack makes one tarball per component.
set(CPACK_PACKAGE_NAME vesk)
set(CPACK_PACKAGE_VENDOR vesk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Application updater, vendor tools, messaging clients, file-server plug-ins and glue")
set(CPACK_GENERATOR TGZ)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGE_FILE_NAME vesk-${PROJECT_VERSION}-${VESK_ARCH})
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_COMPONENTS_ALL delivery stand-ins)
else()
  set(CPACK_COMPONENTS_ALL tools)
endif()
foreach(_component delivery stand-ins tools)
  string(TOUPPER ${_component} _upper)
  set(CPACK_ARCHIVE_${_upper}_FILE_NAME vesk-${_component}-${PROJECT_VERSION}-${VESK_ARCH})
endforeach()
include(CPack)
cpack_add_component(delivery DISPLAY_NAME "Deliverables"
  DESCRIPTION "The updater with its strings file and icon, the messaging clients, the file-server plug-ins and program, the glue libraries and their headers")
cpack_add_component(stand-ins DISPLAY_NAME "Stand-ins"
  DESCRIPTION "Our stand-ins of the outside libraries the deliverables link, to run them without those")
cpack_add_component(tools DISPLAY_NAME "Vendor tools"
  DESCRIPTION "var, mkupdate, vbdiff, vbpatch and vesk-release for the vendor's build machine")

# The probe ships with the tools: mkupdate --check asks it whether the i386
# updater of the delivery tree beside them runs on this host.
install(PROGRAMS ${VESK_ROOT}/scripts/i386-probe DESTINATION libexec/vesk COMPONENT tools)

if(VESK_BUILD_TESTS)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  math(EXPR _bits "${CMAKE_SIZEOF_VOID_P} * 8")
  set(_flags ${CMAKE_CXX_FLAGS})
  if(VESK_SANITIZE)
    string(APPEND _flags " -fsanitize=address,undefined")
  endif()
  add_test(NAME install_trees
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/testing/check_install_trees.py
            --build ${CMAKE_BINARY_DIR} --cmake ${CMAKE_COMMAND} --cpack ${CMAKE_CPACK_COMMAND}
            --bits ${_bits} --version ${PROJECT_VERSION} --arch ${VESK_ARCH}
            --cxx ${CMAKE_CXX_COMPILER} "--cxxflags=${_flags}")
  set_tests_properties(install_trees PROPERTIES LABELS static TIMEOUT 600)
endif()
