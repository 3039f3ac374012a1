# Run by cpack (as CPACK_PROJECT_CONFIG_FILE) for a cross build: sets the package's Depends from
# the libraries the binary needs (DT_NEEDED) and the sysroot's shlibs lines, which map a library
# to the package and minimum version that provide it, the same data dpkg-shlibdeps would use.
#
# In:  CPACK_FBMIRROR_BINARY, CPACK_FBMIRROR_READELF, CPACK_FBMIRROR_SHLIBS
# Out: CPACK_DEBIAN_PACKAGE_DEPENDS

if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

execute_process(COMMAND "${CPACK_FBMIRROR_READELF}" -d "${CPACK_FBMIRROR_BINARY}"
  OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot read the dynamic section of ${CPACK_FBMIRROR_BINARY}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]+\\]" needed_entries "${dynamic}")

file(STRINGS "${CPACK_FBMIRROR_SHLIBS}" shlibs)
set(depends "")
foreach(entry IN LISTS needed_entries)
  string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" soname "${entry}")
  # libfoo.so.1 is "libfoo 1" in shlibs; libfoo-1.2.so is "libfoo-1.2" (no version field).
  if(soname MATCHES "^(.+)\\.so\\.([0-9.]+)$")
    set(key "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
  elseif(soname MATCHES "^(.+)\\.so$")
    set(key "${CMAKE_MATCH_1}")
  else()
    message(FATAL_ERROR "unexpected library name ${soname} in ${CPACK_FBMIRROR_BINARY}")
  endif()
  set(found "")
  foreach(line IN LISTS shlibs)
    string(FIND "${line}" "${key} " at)
    if(at EQUAL 0)
      string(LENGTH "${key} " skip)
      string(SUBSTRING "${line}" ${skip} -1 found)
      break()
    endif()
  endforeach()
  if(found STREQUAL "")
    message(FATAL_ERROR "no package of the sysroot provides ${soname} (not in ${CPACK_FBMIRROR_SHLIBS})")
  endif()
  list(APPEND depends "${found}")
endforeach()
list(REMOVE_DUPLICATES depends)
list(SORT depends)
list(JOIN depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
message(STATUS "Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
