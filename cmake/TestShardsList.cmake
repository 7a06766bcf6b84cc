# Lists the cases of one test executable and writes the CTest file that runs
# them in shards (see TestShards.cmake).

cmake_policy(VERSION 3.25)
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${ENVIRONMENT} ${TEST_EXECUTABLE} --gtest_list_tests
  WORKING_DIRECTORY ${WORKING_DIRECTORY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${rc}):\n${listing}")
endif()

# "Suite." lines, then "  Case" lines; "  # ..." comments carry parameters.
set(cases "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line MATCHES "^  ([^ ]+)$")
    list(APPEND cases "${suite}${CMAKE_MATCH_1}")
  elseif(line MATCHES "^([^ ]+\\.)$")
    set(suite "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(shared "")
foreach(case IN LISTS cases)
  if(NOT case IN_LIST OWN_PROCESS)
    list(APPEND shared "${case}")
  endif()
endforeach()
list(LENGTH shared count)
math(EXPR shards "(${count} + ${CASES_PER_SHARD} - 1) / ${CASES_PER_SHARD}")

# Shard i takes every shards-th case from the i-th, in listing order. Each
# names its cases on the command line rather than through gtest's sharding
# variables, which a case that re-runs its own executable would inherit.
set(fixture "${TEST_TARGET}_shards")
set(out "# Written by TestShardsList.cmake from ${TEST_EXECUTABLE}\n")
set(results "")
if(shards GREATER 0)
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    set(filter "")
    set(k 0)
    foreach(case IN LISTS shared)
      math(EXPR slot "${k} % ${shards}")
      if(slot EQUAL i)
        string(APPEND filter ":${case}")
      endif()
      math(EXPR k "${k} + 1")
    endforeach()
    string(SUBSTRING "${filter}" 1 -1 filter)
    set(xml "${RESULTS_DIR}/shard_${i}.xml")
    list(APPEND results "${xml}")
    string(APPEND out
      "add_test([=[${TEST_TARGET}.shard_${i}]=] \"${CMAKE_COMMAND}\" -D [=[EXECUTABLE=${TEST_EXECUTABLE}]=] "
      "-D [=[XML=${xml}]=] -D [=[FILTER=${filter}]=] -P [=[${SCRIPTS_DIR}/TestShardRun.cmake]=])\n"
      "set_tests_properties([=[${TEST_TARGET}.shard_${i}]=] PROPERTIES FIXTURES_SETUP [=[${fixture}]=] "
      "WORKING_DIRECTORY [=[${WORKING_DIRECTORY}]=] TIMEOUT 3600 ENVIRONMENT [=[${ENVIRONMENT}]=])\n")
  endforeach()
endif()
foreach(case IN LISTS cases)
  if(case IN_LIST OWN_PROCESS)
    string(APPEND out
      "add_test([=[${case}]=] [=[${TEST_EXECUTABLE}]=] [=[--gtest_filter=${case}]=])\n"
      "set_tests_properties([=[${case}]=] PROPERTIES WORKING_DIRECTORY [=[${WORKING_DIRECTORY}]=] "
      "SKIP_REGULAR_EXPRESSION [=[\\[  SKIPPED \\]]=] ENVIRONMENT [=[${ENVIRONMENT}]=])\n")
  else()
    string(APPEND out
      "add_test([=[${case}]=] \"${CMAKE_COMMAND}\" -D [=[CASE=${case}]=] -D [=[RESULTS=${results}]=] "
      "-P [=[${SCRIPTS_DIR}/TestShardCheck.cmake]=])\n"
      "set_tests_properties([=[${case}]=] PROPERTIES FIXTURES_REQUIRED [=[${fixture}]=] "
      "SKIP_REGULAR_EXPRESSION [=[\\[  SKIPPED \\]]=])\n")
  endif()
endforeach()
file(WRITE ${TESTS_FILE} "${out}")
