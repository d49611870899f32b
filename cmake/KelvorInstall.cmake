# What `cmake --install` puts in place, under GNUInstallDirs. Components:
#   lib      the shared library (its real name and SONAME link)
#   dev      headers, the .so link, the CMake package, the pkg-config module
#   cli      kelvor-mcu-update and kelvor-mcu-sim, their man pages, completion, README
#   utility  the window, its .desktop file, icons and man page
#   license  the LICENSE file (the Debian packages carry it as their copyright file)
#   python   the Python package kelvor_mcu_update and its .dist-info (Debian's layout)
include(CMakePackageConfigHelpers)

if(NOT WIN32)
  option(KELVOR_DEBIAN_LAYOUT
    "Debian's layout (scripts/package.sh): per-package copyright and changelog files instead of LICENSE, the Python package in dist-packages" OFF)
endif()

# --- The library ------------------------------------------------------------
install(TARGETS Kelvor_MCU_Update EXPORT Kelvor_MCU_UpdateTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
# Every public header, so that one added beside Kelvor_MCU_Update.h ships too.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/DLL_source/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
  FILES_MATCHING PATTERN "*.h")

# The CMake package: find_package(Kelvor_MCU_Update) gives the imported target
# Kelvor_MCU_Update::Kelvor_MCU_Update. The files find the prefix relative to
# themselves, so an install tree can be moved.
set(KELVOR_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kelvor_MCU_Update)
set(KELVOR_PACKAGE_BINARY_DIR ${PROJECT_BINARY_DIR}/package)
install(EXPORT Kelvor_MCU_UpdateTargets
  NAMESPACE Kelvor_MCU_Update::
  DESTINATION ${KELVOR_CMAKE_PACKAGE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/Kelvor_MCU_UpdateConfig.cmake.in
  ${KELVOR_PACKAGE_BINARY_DIR}/Kelvor_MCU_UpdateConfig.cmake
  INSTALL_DESTINATION ${KELVOR_CMAKE_PACKAGE_DIR})
# A new major number is a new SONAME, an incompatible library.
write_basic_package_version_file(${KELVOR_PACKAGE_BINARY_DIR}/Kelvor_MCU_UpdateConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${KELVOR_PACKAGE_BINARY_DIR}/Kelvor_MCU_UpdateConfig.cmake
  ${KELVOR_PACKAGE_BINARY_DIR}/Kelvor_MCU_UpdateConfigVersion.cmake
  DESTINATION ${KELVOR_CMAKE_PACKAGE_DIR} COMPONENT dev)

# The pkg-config module. It is written while installing, so that its prefix is
# the one installed into (`cmake --install --prefix` included), not the one
# configured.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(KELVOR_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(KELVOR_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
install(CODE "
  set(PROJECT_VERSION [[${PROJECT_VERSION}]])
  set(KELVOR_PC_LIBDIR [[${KELVOR_PC_LIBDIR}]])
  set(KELVOR_PC_INCLUDEDIR [[${KELVOR_PC_INCLUDEDIR}]])
  get_filename_component(KELVOR_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/Kelvor_MCU_Update.pc.in\"
    \"${KELVOR_PACKAGE_BINARY_DIR}/Kelvor_MCU_Update.pc\" @ONLY)
  " COMPONENT dev)
install(FILES ${KELVOR_PACKAGE_BINARY_DIR}/Kelvor_MCU_Update.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# --- Programs ---------------------------------------------------------------
if(TARGET kelvor-mcu-update)
  install(TARGETS kelvor-mcu-update RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
endif()
if(TARGET kelvor-mcu-sim)
  install(TARGETS kelvor-mcu-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
endif()
if(TARGET Kelvor_MCU_Update_Utility)
  install(TARGETS Kelvor_MCU_Update_Utility RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT utility)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT cli)
if(NOT KELVOR_DEBIAN_LAYOUT)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license)
endif()

# --- The Python package (component python; Debian's layout only) ------------
# Where Debian's python3 finds system packages. No copy of the library: the
# package's search falls through to the system's libKelvor_MCU_Update.so.1.
# The .dist-info (name, version, the pytest plugin's entry point) is made by
# setuptools from pyproject.toml, as for the wheel.
if(KELVOR_DEBIAN_LAYOUT)
  find_program(KELVOR_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  set(KELVOR_PYTHON_DIR lib/python3/dist-packages)
  set(python_source ${PROJECT_SOURCE_DIR}/python)
  set(python_stage ${PROJECT_BINARY_DIR}/python-package)
  file(GLOB KELVOR_PYTHON_FILES CONFIGURE_DEPENDS
    ${python_source}/kelvor_mcu_update/*.py ${python_source}/kelvor_mcu_update/py.typed)
  add_custom_command(OUTPUT ${python_stage}/dist-info.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${python_stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${python_stage}/source/kelvor_mcu_update ${python_stage}/dist-info
    COMMAND ${CMAKE_COMMAND} -E copy ${KELVOR_PYTHON_FILES} ${python_stage}/source/kelvor_mcu_update/
    COMMAND ${CMAKE_COMMAND} -E copy ${python_source}/pyproject.toml ${python_source}/README.md ${python_stage}/source/
    # A copy, so that setuptools' scratch files stay out of the source tree.
    COMMAND ${CMAKE_COMMAND} -E chdir ${python_stage}/source ${KELVOR_SYSTEM_PYTHON} -W ignore -B
      -c "from setuptools import setup; setup()" -q dist_info --output-dir ${python_stage}/dist-info
    COMMAND ${CMAKE_COMMAND} -E touch ${python_stage}/dist-info.stamp
    DEPENDS ${KELVOR_PYTHON_FILES} ${python_source}/pyproject.toml ${python_source}/README.md
    COMMENT "Python package metadata (setuptools dist_info)"
    VERBATIM)
  add_custom_target(kelvor_python_dist_info ALL DEPENDS ${python_stage}/dist-info.stamp)
  install(FILES ${KELVOR_PYTHON_FILES} DESTINATION ${KELVOR_PYTHON_DIR}/kelvor_mcu_update COMPONENT python)
  install(DIRECTORY ${python_stage}/dist-info/ DESTINATION ${KELVOR_PYTHON_DIR} COMPONENT python)
endif()

# --- Desktop integration, man pages, completion (POSIX desktops) ------------
if(NOT UNIX)
  return()
endif()

set(KELVOR_DOC_BINARY_DIR ${PROJECT_BINARY_DIR}/doc)
set(KELVOR_DOC_OUTPUTS)
find_program(KELVOR_GZIP gzip REQUIRED)

# Man pages: help2man over each program's --help and --version, with the rest
# of the page in an include file beside the program's code. The programs run
# at build time, so a cross build has none.
find_program(KELVOR_HELP2MAN help2man)
function(kelvor_help2man target include_file)
  set(page ${KELVOR_DOC_BINARY_DIR}/${target}.1)
  add_custom_command(OUTPUT ${page}.gz
    # The version alone: the whole --version line, with the library's version
    # in parentheses, is too long for the footer, which cuts it short.
    COMMAND ${KELVOR_HELP2MAN} --no-info --section=1 --version-string=${PROJECT_VERSION} --include=${include_file}
            --output=${page} $<TARGET_FILE:${target}>
    COMMAND ${KELVOR_GZIP} -9nf ${page}
    DEPENDS ${target} ${include_file}
    COMMENT "Man page ${target}(1)"
    VERBATIM)
  set(KELVOR_DOC_OUTPUTS ${KELVOR_DOC_OUTPUTS} ${page}.gz PARENT_SCOPE)
endfunction()

if(CMAKE_CROSSCOMPILING)
  message(STATUS "Cross build: no man pages (help2man runs the programs)")
elseif(NOT KELVOR_HELP2MAN)
  message(WARNING "help2man not found: kelvor-mcu-update(1) and kelvor-mcu-sim(1) are not built")
else()
  foreach(program IN ITEMS kelvor-mcu-update:cli kelvor-mcu-sim:sim)
    string(REPLACE ":" ";" program "${program}")
    list(GET program 0 target)
    list(GET program 1 dir)
    if(TARGET ${target})
      kelvor_help2man(${target} ${PROJECT_SOURCE_DIR}/${dir}/${target}.h2m)
      install(FILES ${KELVOR_DOC_BINARY_DIR}/${target}.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
    endif()
  endforeach()
endif()

if(TARGET kelvor-mcu-update)
  install(FILES ${PROJECT_SOURCE_DIR}/cli/kelvor-mcu-update.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME kelvor-mcu-update COMPONENT cli)
endif()

if(TARGET Kelvor_MCU_Update_Utility)
  # The window has no command line worth a help2man page; its page is roff
  # with the project's version filled in.
  set(page ${KELVOR_DOC_BINARY_DIR}/Kelvor_MCU_Update_Utility.1)
  configure_file(${PROJECT_SOURCE_DIR}/Utility/Kelvor_MCU_Update_Utility.1.in ${page} @ONLY)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${KELVOR_GZIP} -9nc ${page} > ${page}.gz
    DEPENDS ${page}
    COMMENT "Man page Kelvor_MCU_Update_Utility(1)")
  list(APPEND KELVOR_DOC_OUTPUTS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT utility)

  install(FILES ${PROJECT_SOURCE_DIR}/Utility/Kelvor_MCU_Update_Utility.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT utility)

  # Icons in the hicolor theme: the SVG as the scalable one, rendered to PNG
  # at the usual fixed sizes.
  set(KELVOR_ICON_DIR ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
  set(svg ${PROJECT_SOURCE_DIR}/Utility/app_icon.svg)
  install(FILES ${svg} DESTINATION ${KELVOR_ICON_DIR}/scalable/apps
    RENAME Kelvor_MCU_Update_Utility.svg COMPONENT utility)
  find_program(KELVOR_RSVG_CONVERT rsvg-convert)
  if(NOT KELVOR_RSVG_CONVERT)
    message(WARNING "rsvg-convert (librsvg2-bin) not found: only the scalable icon is installed")
  else()
    foreach(size IN ITEMS 16 22 24 32 48 64 128 256)
      set(png ${KELVOR_DOC_BINARY_DIR}/icons/${size}x${size}/Kelvor_MCU_Update_Utility.png)
      add_custom_command(OUTPUT ${png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${KELVOR_DOC_BINARY_DIR}/icons/${size}x${size}
        COMMAND ${KELVOR_RSVG_CONVERT} --width=${size} --height=${size} --output=${png} ${svg}
        DEPENDS ${svg}
        VERBATIM)
      list(APPEND KELVOR_DOC_OUTPUTS ${png})
      install(FILES ${png} DESTINATION ${KELVOR_ICON_DIR}/${size}x${size}/apps COMPONENT utility)
    endforeach()
  endif()
endif()

add_custom_target(kelvor_install_data ALL DEPENDS ${KELVOR_DOC_OUTPUTS})
