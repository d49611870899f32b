# Debian packages with CPack, one per install component (scripts/package.sh):
#   lib      libkelvor-mcu-update1       the shared library
#   dev      libkelvor-mcu-update-dev    headers, .so link, CMake package, pkg-config module
#   cli      kelvor-mcu-update           the command line and the virtual device
#   utility  kelvor-mcu-update-utility   the window
#   python   python3-kelvor-mcu-update   the Python package, on the system's library
# Dependencies on system libraries come from the binaries (dpkg-shlibdeps); the
# ones between these packages are stated here, since the library is not
# installed while the others are packaged.
set(KELVOR_PACKAGE_MAINTAINER "Kelvor developer <dev@kelvor.example>" CACHE STRING
  "Maintainer field of the Debian packages")

set(KELVOR_DEB_REVISION 1)
set(KELVOR_DEB_VERSION ${PROJECT_VERSION}-${KELVOR_DEB_REVISION})
set(KELVOR_DEB_LIB libkelvor-mcu-update${PROJECT_VERSION_MAJOR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvor-mcu-update)
set(CPACK_PACKAGE_VENDOR "Kelvor")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KELVOR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev cli)
if(TARGET Kelvor_MCU_Update_Utility)
  list(APPEND CPACK_COMPONENTS_ALL utility)
endif()
if(KELVOR_DEBIAN_LAYOUT)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KELVOR_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds our own library in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${KELVOR_DEB_LIB})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# A shlibs file for every package with a versioned shared library (the
# library's alone): "libKelvor_MCU_Update 1 libkelvor-mcu-update1 (>= version)".
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The loader's cache is refreshed by dpkg's ldconfig trigger.
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_COMPONENT_LIB_DESCRIPTION "firmware update library for Kelvor KV520 devices
libKelvor_MCU_Update rewrites a device's microcontroller firmware over a
serial line (115200 baud 8N1, framed request/reply protocol): it identifies
the device, switches it into update mode, unlocks and erases the application
flash, writes the image in 512-byte blocks, can read every block back, writes
the image's info block and restarts the device.
.
This package holds the shared library with its fourteen C functions
MCU_Update_*.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkelvor-mcu-update-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${KELVOR_DEB_LIB} (= ${KELVOR_DEB_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "firmware update library for Kelvor KV520 devices - development files
libKelvor_MCU_Update rewrites a device's microcontroller firmware over a
serial line.
.
This package holds what other programs build against: the C headers, the
CMake package Kelvor_MCU_Update (imported target
Kelvor_MCU_Update::Kelvor_MCU_Update) and the pkg-config module
Kelvor_MCU_Update.")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME kelvor-mcu-update)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "${KELVOR_DEB_LIB} (>= ${KELVOR_DEB_VERSION})")
set(CPACK_COMPONENT_CLI_DESCRIPTION "command-line firmware updater for Kelvor KV520 devices
kelvor-mcu-update writes a firmware image (.BIN) into a device's
microcontroller over a serial line, optionally reads it back, and restarts the
device. It suits scripts and production lines: a live bar on terminals, plain
lines or JSON events otherwise, and one exit code per stage. It also inspects
images offline.
.
kelvor-mcu-sim plays the device on a pseudo-terminal, for trying updates
without hardware.")

set(CPACK_DEBIAN_UTILITY_PACKAGE_NAME kelvor-mcu-update-utility)
set(CPACK_DEBIAN_UTILITY_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_UTILITY_PACKAGE_DEPENDS "${KELVOR_DEB_LIB} (>= ${KELVOR_DEB_VERSION})")
set(CPACK_COMPONENT_UTILITY_DESCRIPTION "firmware update window for Kelvor KV520 devices
Kelvor_MCU_Update_Utility is the operator's window for rewriting a device's
microcontroller firmware over a serial line: it connects to the device, loads
and checks a firmware image (.BIN), and shows the update's progress and
outcome.")

set(KELVOR_DEB_PYTHON python3-kelvor-mcu-update)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${KELVOR_DEB_PYTHON})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
# The library is loaded into the interpreter: both of the machine's own
# architecture, hence python3 and not python3:any. The command line reads the
# HEX, S-record and ELF images for Image.load, and the virtual device serves
# the pytest plugin.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${KELVOR_DEB_LIB} (>= ${KELVOR_DEB_VERSION}), python3")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "kelvor-mcu-update (>= ${KELVOR_DEB_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-pytest")
# Byte-code compiled on install and removed before removal, as dh_python3 does,
# so that a purge leaves no __pycache__ behind.
foreach(script postinst prerm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/python/${script}.in
    ${PROJECT_BINARY_DIR}/debian/python/${script} @ONLY)
  list(APPEND CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/python/${script})
endforeach()
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Python binding of the firmware update library for Kelvor KV520 devices
kelvor_mcu_update is a typed ctypes binding of libKelvor_MCU_Update's
sessions for test benches and production scripts: find devices, read what a
device says it is, load an image and flash it with progress reports, one
exception class per stage of the update. Several sessions run side by side
from threads.
.
It also registers the pytest plugin kelvor_mcu_update.testing, whose fixtures
run the virtual device kelvor-mcu-sim for tests without hardware.")

# Every package carries its copyright and changelog in /usr/share/doc/<package>.
if(KELVOR_DEBIAN_LAYOUT)
  set(debian_dir ${PROJECT_BINARY_DIR}/debian)

  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" _ "${license_text}")
  set(KELVOR_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "^.*\n(Permission is hereby)" "\\1" license_body "${license_text}")
  string(STRIP "${license_body}" license_body)
  string(REGEX REPLACE "\n\n" "\n.\n" license_body "${license_body}")
  string(REGEX REPLACE "\n" "\n " KELVOR_LICENSE_BODY " ${license_body}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${debian_dir}/copyright @ONLY)

  # The date is the source's (SOURCE_DATE_EPOCH when set), so rebuilding gives
  # the same packages.
  string(TIMESTAMP KELVOR_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  find_program(KELVOR_GZIP gzip REQUIRED)
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} upper)
    set(KELVOR_DEB_PACKAGE ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
    set(dir ${debian_dir}/${KELVOR_DEB_PACKAGE})
    configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${dir}/changelog.Debian @ONLY)
    execute_process(COMMAND ${KELVOR_GZIP} -9nf ${dir}/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)
    install(FILES ${debian_dir}/copyright ${dir}/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KELVOR_DEB_PACKAGE} COMPONENT ${component})
  endforeach()
endif()

include(CPack)
