# One GoogleTest program per directory below DIR: PROGRAM_PREFIX<dir>, built from every .cpp
# under that directory (directories named in SKIP, and those with no sources, are left out).
# Each test case becomes the CTest test TEST_PREFIX<dir>.<case>.  The names of the programs
# made are returned in <out>, for the caller to give them their flags and libraries.
include(GoogleTest)
set(VOREL_GTEST_CASES_CHECK ${CMAKE_CURRENT_LIST_DIR}/check_gtest_cases.cmake)

# Makes each case of the GoogleTest program tgt a CTest test named PREFIX<case>, with the test
# properties given, and adds the test "<tgt>.has_test_cases", which fails when the program lists
# none: a program whose cases all vanished would otherwise add no test and pass unseen.
function(vorel_gtest_cases tgt prefix)
  gtest_discover_tests(${tgt} TEST_PREFIX "${prefix}" DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${ARGN})
  add_test(NAME ${tgt}.has_test_cases
           COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${tgt}> -P ${VOREL_GTEST_CASES_CHECK})
  set_tests_properties(${tgt}.has_test_cases PROPERTIES TIMEOUT 60)
endfunction()

function(vorel_test_programs out)
  cmake_parse_arguments(arg "" "DIR;PROGRAM_PREFIX;TEST_PREFIX" "SKIP" ${ARGN})
  set(made)
  file(GLOB dirs LIST_DIRECTORIES true RELATIVE ${arg_DIR} ${arg_DIR}/*)
  foreach(d ${dirs})
    if(NOT IS_DIRECTORY ${arg_DIR}/${d} OR d IN_LIST arg_SKIP)
      continue()
    endif()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${arg_DIR}/${d}/*.cpp)
    if(NOT srcs)
      continue()
    endif()
    set(tgt ${arg_PROGRAM_PREFIX}${d})
    add_executable(${tgt} ${srcs})
    vorel_gtest_cases(${tgt} "${arg_TEST_PREFIX}${d}." TIMEOUT ${VOREL_TEST_TIMEOUT})
    list(APPEND made ${tgt})
  endforeach()
  set(${out} ${made} PARENT_SCOPE)
endfunction()
