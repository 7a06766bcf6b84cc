# Run by `cmake --install`: installs the public headers and every project
# header they include, transitively, under one include root. Headers under
# src/ keep their path below src/, the others their path below the project
# root, which are the two include directories of the build tree. Reading the
# includes at install time keeps the set right when a header gains one.
#
# In: RUVO_SOURCE_DIR, RUVO_PUBLIC_HEADERS (paths below the project root),
#     RUVO_INCLUDE_DESTINATION (below the install prefix).

function(_ruvo_resolve include from out)
  get_filename_component(dir "${from}" DIRECTORY)
  foreach(base "${dir}" "${RUVO_SOURCE_DIR}/src" "${RUVO_SOURCE_DIR}")
    if(EXISTS "${base}/${include}" AND NOT IS_DIRECTORY "${base}/${include}")
      get_filename_component(found "${base}/${include}" ABSOLUTE)
      set(${out} "${found}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

set(_pending "")
foreach(h ${RUVO_PUBLIC_HEADERS})
  list(APPEND _pending "${RUVO_SOURCE_DIR}/${h}")
endforeach()
set(_seen "")
while(_pending)
  list(POP_FRONT _pending _file)
  list(FIND _seen "${_file}" _at)
  if(_at GREATER -1)
    continue()
  endif()
  list(APPEND _seen "${_file}")
  file(STRINGS "${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*$" "\\1" _include "${_line}")
    _ruvo_resolve("${_include}" "${_file}" _found)
    if(_found)
      list(APPEND _pending "${_found}")
    endif()
  endforeach()
endwhile()

foreach(_file ${_seen})
  file(RELATIVE_PATH _rel "${RUVO_SOURCE_DIR}" "${_file}")
  string(REGEX REPLACE "^src/" "" _rel "${_rel}")
  get_filename_component(_subdir "${_rel}" DIRECTORY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${RUVO_INCLUDE_DESTINATION}/${_subdir}" TYPE FILE
    FILES "${_file}")
endforeach()
