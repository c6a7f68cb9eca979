# Run by CPack after it installed the package's files into its staging
# folder: strips the programs and libraries as Debian's dh_strip does (debug
# symbols and the .comment and .note sections out; of the libraries, every
# symbol not needed to link against them).
file(GLOB_RECURSE _staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(_file IN LISTS _staged)
  if(IS_SYMLINK "${_file}")
    continue()
  endif()
  file(READ "${_file}" _magic LIMIT 4 HEX)
  if(NOT _magic STREQUAL "7f454c46")
    continue()
  endif()
  set(_how --remove-section=.comment --remove-section=.note)
  if(_file MATCHES "\\.so(\\.[0-9]+)*$")
    list(APPEND _how --strip-unneeded)
  endif()
  execute_process(COMMAND strip ${_how} "${_file}" RESULT_VARIABLE _failed)
  if(_failed)
    message(FATAL_ERROR "strip ${_file} failed")
  endif()
endforeach()
