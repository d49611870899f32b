# kelvor_host_headers(TARGET SUBDIR): an imported target whose include folder
# holds only a link to /usr/include/SUBDIR, so that no glibc header can shadow
# the MinGW ones.
function(kelvor_host_headers target subdir)
  if(TARGET ${target})
    return()
  endif()
  if(NOT IS_DIRECTORY /usr/include/${subdir})
    message(FATAL_ERROR "/usr/include/${subdir} is missing; install the Debian package that has it")
  endif()
  set(folder ${CMAKE_BINARY_DIR}/host-headers/${subdir})
  file(MAKE_DIRECTORY ${folder})
  file(CREATE_LINK /usr/include/${subdir} ${folder}/${subdir} SYMBOLIC)
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${folder})
endfunction()
