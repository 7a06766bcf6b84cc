# Runs one shard of a test executable, the cases FILTER names, and writes
# their results to XML. Fails only when the shard wrote no results, a crash:
# a failed case fails its own test.

cmake_policy(VERSION 3.25)
file(REMOVE ${XML})
execute_process(COMMAND ${EXECUTABLE} --gtest_output=xml:${XML} --gtest_filter=${FILTER} RESULT_VARIABLE rc)
if(NOT EXISTS ${XML})
  message(FATAL_ERROR "the shard ended before writing its results (${rc})")
endif()
