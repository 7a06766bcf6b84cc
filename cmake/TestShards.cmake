# Runs the cases of a GoogleTest executable in a few processes instead of one
# per case: an AddressSanitizer process that loads the library costs about a
# second before its first case. CTest still lists and reports every case: the
# shards are fixtures that write their results, and each case is a test that
# reads its own result back. Death tests still fork their own processes.
#
#   ruvo_add_test_shards(<target> [CASES_PER_SHARD n] [OWN_PROCESS <case> ...]
#                        [WORKING_DIRECTORY dir] [ENVIRONMENT var=value ...])
#
# OWN_PROCESS names the cases (Suite.Case) that need a fresh process, such as
# those that see process-wide state set up once.

set(_RUVO_TEST_SHARDS_DIR ${CMAKE_CURRENT_LIST_DIR})

function(ruvo_add_test_shards target)
  cmake_parse_arguments(ARG "" "CASES_PER_SHARD;WORKING_DIRECTORY" "OWN_PROCESS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_CASES_PER_SHARD)
    set(ARG_CASES_PER_SHARD 30)
  endif()
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_shards.cmake)
  set(results_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_results)
  # Listed after every link, as gtest_discover_tests does, so a new case is a
  # new test without a configure.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -D TEST_TARGET=${target}
      -D TEST_EXECUTABLE=$<TARGET_FILE:${target}>
      -D TESTS_FILE=${tests_file}
      -D RESULTS_DIR=${results_dir}
      -D CASES_PER_SHARD=${ARG_CASES_PER_SHARD}
      -D WORKING_DIRECTORY=${ARG_WORKING_DIRECTORY}
      "-D OWN_PROCESS=${ARG_OWN_PROCESS}"
      "-D ENVIRONMENT=${ARG_ENVIRONMENT}"
      -D SCRIPTS_DIR=${_RUVO_TEST_SHARDS_DIR}
      -P ${_RUVO_TEST_SHARDS_DIR}/TestShardsList.cmake
    BYPRODUCTS ${tests_file}
    VERBATIM)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${tests_file})
endfunction()
