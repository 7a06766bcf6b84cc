# Compiles sources in units of a few each: a source of this project parses
# far more header code than its own, so one unit per folder share of about
# SIZE sources parses those headers once instead of SIZE times.
#
#   ruvo_source_units(<out_var> NAME <prefix> SIZE <n> SOURCES <src>...)
#
# Sources are grouped per folder in sorted order, so a unit only changes
# when its folder does. A unit includes its sources by their path under the
# project root, which keeps the unit's text, and so its cached object, the
# same in every clone.
function(ruvo_source_units out_var)
  cmake_parse_arguments(PARSE_ARGV 1 unit "" "NAME;SIZE" "SOURCES")
  set(folders "")
  foreach(src ${unit_SOURCES})
    get_filename_component(folder ${src} DIRECTORY)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    list(APPEND folders ${key})
    list(APPEND _in_${key} ${src})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  list(SORT folders)
  set(units "")
  set(index 0)
  foreach(key ${folders})
    set(members ${_in_${key}})
    list(SORT members)
    list(LENGTH members count)
    # About equal units of at most SIZE sources each.
    math(EXPR parts "(${count} + ${unit_SIZE} - 1) / ${unit_SIZE}")
    foreach(part RANGE 1 ${parts})
      math(EXPR first "(${part} - 1) * ${count} / ${parts}")
      math(EXPR end "${part} * ${count} / ${parts}")
      set(RUVO_UNIT_INCLUDES "")
      foreach(position RANGE ${first} ${end})
        if(position EQUAL end)
          break()
        endif()
        list(GET members ${position} src)
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
        string(APPEND RUVO_UNIT_INCLUDES "#include \"${rel}\"\n")
      endforeach()
      set(unit_file ${CMAKE_CURRENT_BINARY_DIR}/units/${unit_NAME}_${index}.cpp)
      file(CONFIGURE OUTPUT ${unit_file} CONTENT "@RUVO_UNIT_INCLUDES@" @ONLY)
      list(APPEND units ${unit_file})
      math(EXPR index "${index} + 1")
    endforeach()
  endforeach()
  # Included into a unit, a source is a header to GCC, which then warns of
  # its own classes whose members use its anonymous namespace.
  set_source_files_properties(${units} PROPERTIES
    COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>")
  set(${out_var} ${units} PARENT_SCOPE)
endfunction()
