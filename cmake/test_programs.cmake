# GoogleTest programs made from the directories of tests, and their cases as CTest tests.
include(GoogleTest)
set(VOREL_GTEST_CASES_CHECK ${CMAKE_CURRENT_LIST_DIR}/check_gtest_cases.cmake)

# Makes each case of the GoogleTest program tgt a CTest test named PREFIX<case>, with the test
# test properties that follow the options, and adds the test "<name>.has_test_cases", which fails when the program lists
# none: a program whose cases all vanished would otherwise add no test and pass unseen.  With
# FILTER, only the cases the filter selects are added (see tests/support/main.cpp for the
# "dir=" form), and NAME names the check (default: the program).
function(vorel_gtest_cases tgt prefix)
  cmake_parse_arguments(arg "" "FILTER;NAME" "" ${ARGN})
  set(filter)
  if(arg_FILTER)
    set(filter TEST_FILTER ${arg_FILTER})
  endif()
  if(NOT arg_NAME)
    set(arg_NAME ${tgt})
  endif()
  gtest_discover_tests(${tgt} TEST_PREFIX "${prefix}" DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       ${filter} PROPERTIES ${arg_UNPARSED_ARGUMENTS})
  add_test(NAME ${arg_NAME}.has_test_cases
           COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${tgt}> "-DFILTER=${arg_FILTER}"
                   -P ${VOREL_GTEST_CASES_CHECK})
  set_tests_properties(${arg_NAME}.has_test_cases PROPERTIES TIMEOUT 60)
endfunction()

# One GoogleTest program per directory below DIR, named PROGRAM_PREFIX<dir> and built from every
# .cpp under that directory (directories named in SKIP, and those with no sources, are left out).
# Each test case becomes the CTest test TEST_PREFIX<dir>.<case>.  With SHARE_BYTES, directories
# share programs instead: in name order, each program takes directories until their sources
# pass SHARE_BYTES bytes, and is named PROGRAM_PREFIX<first>_to_<last> (PROGRAM_PREFIX<dir> when
# it has one).  Every program links the whole kernel, so sharing saves a copy of it per
# directory; the directories named in OWN (their sources add registration-table entries, such
# as initcalls or parameters, which must not reach other directories' tests) keep programs of
# their own.  The names of the programs made are returned in <out>, for the caller to give them
# their flags and libraries, and the program of each directory d in VOREL_TEST_PROGRAM_<d>.
function(vorel_test_programs out)
  cmake_parse_arguments(arg "" "DIR;PROGRAM_PREFIX;TEST_PREFIX;SHARE_BYTES" "SKIP;OWN" ${ARGN})
  set(made)
  set(pending_dirs)
  set(pending_srcs)
  set(pending_bytes 0)
  file(GLOB dirs LIST_DIRECTORIES true RELATIVE ${arg_DIR} ${arg_DIR}/*)
  list(SORT dirs)
  # Makes the program of the directories gathered so far.
  macro(vorel_flush_test_program)
    if(pending_dirs)
      list(GET pending_dirs 0 first)
      list(GET pending_dirs -1 last)
      if(first STREQUAL last)
        set(tgt ${arg_PROGRAM_PREFIX}${first})
      else()
        set(tgt ${arg_PROGRAM_PREFIX}${first}_to_${last})
      endif()
      add_executable(${tgt} ${pending_srcs})
      foreach(pd ${pending_dirs})
        if(arg_SHARE_BYTES)
          set(dir_filter FILTER "dir=${arg_DIR_RELATIVE}/${pd}/" NAME ${arg_PROGRAM_PREFIX}${pd})
        else()
          set(dir_filter)
        endif()
        vorel_gtest_cases(${tgt} "${arg_TEST_PREFIX}${pd}." ${dir_filter}
                          TIMEOUT ${VOREL_TEST_TIMEOUT})
        set(VOREL_TEST_PROGRAM_${pd} ${tgt} PARENT_SCOPE)
      endforeach()
      list(APPEND made ${tgt})
      set(pending_dirs)
      set(pending_srcs)
      set(pending_bytes 0)
    endif()
  endmacro()
  # The tests name their source files relative to the source tree (-fmacro-prefix-map).
  file(RELATIVE_PATH arg_DIR_RELATIVE ${VOREL_ROOT} ${arg_DIR})
  foreach(d ${dirs})
    if(NOT IS_DIRECTORY ${arg_DIR}/${d} OR d IN_LIST arg_SKIP)
      continue()
    endif()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${arg_DIR}/${d}/*.cpp)
    if(NOT srcs)
      continue()
    endif()
    if(NOT arg_SHARE_BYTES OR d IN_LIST arg_OWN)
      vorel_flush_test_program()
      set(pending_dirs ${d})
      set(pending_srcs ${srcs})
      vorel_flush_test_program()
      continue()
    endif()
    set(bytes 0)
    foreach(f ${srcs})
      file(SIZE ${f} n)
      math(EXPR bytes "${bytes} + ${n}")
    endforeach()
    math(EXPR after "${pending_bytes} + ${bytes}")
    if(after GREATER arg_SHARE_BYTES)
      vorel_flush_test_program()
    endif()
    list(APPEND pending_dirs ${d})
    list(APPEND pending_srcs ${srcs})
    math(EXPR pending_bytes "${pending_bytes} + ${bytes}")
  endforeach()
  vorel_flush_test_program()
  set(${out} ${made} PARENT_SCOPE)
endfunction()
