# Runs one shard of a test executable (the shard comes from GTEST_TOTAL_SHARDS
# and GTEST_SHARD_INDEX) and writes its results to XML. Fails only when the
# shard wrote no results, a crash: a failed case fails its own test.

cmake_policy(VERSION 3.25)
file(REMOVE ${XML})
set(filter "")
if(EXCLUDED)
  set(filter "--gtest_filter=-${EXCLUDED}")
endif()
execute_process(COMMAND ${EXECUTABLE} --gtest_output=xml:${XML} ${filter} RESULT_VARIABLE rc)
if(NOT EXISTS ${XML})
  message(FATAL_ERROR "the shard ended before writing its results (${rc})")
endif()
