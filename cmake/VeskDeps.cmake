# Imported targets for the outside libraries, found the same way in the
# native and the i386 build (pkg-config reads the i386 .pc files there).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(BZip2 REQUIRED)

pkg_check_modules(GTK2 REQUIRED IMPORTED_TARGET gtk+-2.0 gdk-pixbuf-2.0)
pkg_check_modules(TALLOC REQUIRED IMPORTED_TARGET talloc)
pkg_check_modules(POPT REQUIRED IMPORTED_TARGET popt)
pkg_check_modules(LDB REQUIRED IMPORTED_TARGET ldb)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

# Debian ships NSPR's and NSS's headers for one architecture only; the headers
# are word-size neutral, so the i386 build takes them with the i386 runtimes.
pkg_check_modules(NSPR IMPORTED_TARGET nspr)
pkg_check_modules(NSS IMPORTED_TARGET nss)
if(NSPR_FOUND)
  add_library(vesk_nspr INTERFACE)
  target_link_libraries(vesk_nspr INTERFACE PkgConfig::NSPR)
else()
  find_library(VESK_NSPR_LIB nspr4 REQUIRED)
  find_library(VESK_PLC_LIB plc4 REQUIRED)
  find_library(VESK_PLDS_LIB plds4 REQUIRED)
  add_library(vesk_nspr INTERFACE)
  target_include_directories(vesk_nspr INTERFACE /usr/include/nspr)
  target_link_libraries(vesk_nspr INTERFACE ${VESK_PLDS_LIB} ${VESK_PLC_LIB} ${VESK_NSPR_LIB})
endif()
if(NSS_FOUND)
  add_library(vesk_nss INTERFACE)
  target_link_libraries(vesk_nss INTERFACE PkgConfig::NSS)
else()
  find_library(VESK_NSS3_LIB nss3 REQUIRED)
  find_library(VESK_NSSUTIL3_LIB nssutil3 REQUIRED)
  find_library(VESK_SSL3_LIB ssl3 REQUIRED)
  find_library(VESK_SMIME3_LIB smime3 REQUIRED)
  add_library(vesk_nss INTERFACE)
  target_include_directories(vesk_nss INTERFACE /usr/include/nss)
  target_link_libraries(vesk_nss INTERFACE ${VESK_SSL3_LIB} ${VESK_SMIME3_LIB}
                        ${VESK_NSS3_LIB} ${VESK_NSSUTIL3_LIB} vesk_nspr)
endif()

if(VESK_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # Checks and sweeps written in Python are part of the suite; without it the
  # configuration stops rather than leaving them out.
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
endif()
if(VESK_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
