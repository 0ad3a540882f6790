# One GoogleTest program per directory below DIR: PROGRAM_PREFIX<dir>, built from every .cpp
# under that directory (directories named in SKIP, and those with no sources, are left out).
# Each test case becomes the CTest test TEST_PREFIX<dir>.<case>.  The names of the programs
# made are returned in <out>, for the caller to give them their flags and libraries.
include(GoogleTest)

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
    gtest_discover_tests(${tgt} TEST_PREFIX "${arg_TEST_PREFIX}${d}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT ${VOREL_TEST_TIMEOUT})
    list(APPEND made ${tgt})
  endforeach()
  set(${out} ${made} PARENT_SCOPE)
endfunction()
