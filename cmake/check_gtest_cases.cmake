# Fails when the GoogleTest program PROGRAM lists no test case (or cannot list them); with
# FILTER, no case that the filter selects.
set(filter)
if(FILTER)
  set(filter "--gtest_filter=${FILTER}")
endif()
execute_process(COMMAND ${PROGRAM} --gtest_list_tests ${filter} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${rc}):\n${out}${err}")
endif()
# Cases are the indented lines below their suite's line.
string(REGEX MATCHALL "\n  [^ \n][^\n]*" cases "\n${out}")
list(LENGTH cases n)
if(n EQUAL 0)
  message(FATAL_ERROR "${PROGRAM}: 0 test cases")
endif()
