# Differential tests: each program built by the console build in tests/diff runs under
# qemu-ppc -cpu 750cl and under wiisim's processor in user mode; the outputs and exit statuses
# must agree.  The user-mode runner is `wiisim --user` when the wiisim program exists, else a
# small driver of sim::user_main built here.
find_program(QEMU_PPC qemu-ppc)
if(TARGET wiisim)
  set(diff_runner $<TARGET_FILE:wiisim> --user)
else()
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/wiisim_user.cpp CONTENT
       "#include \"sim/cpu/cpu.h\"\nint main(int argc, char **argv) { return sim::user_main(argc, argv); }\n")
  add_executable(wiisim-user ${CMAKE_CURRENT_BINARY_DIR}/wiisim_user.cpp)
  target_include_directories(wiisim-user PRIVATE ${VOREL_ROOT})
  target_link_libraries(wiisim-user PRIVATE sim_cpu)
  set(diff_runner $<TARGET_FILE:wiisim-user>)
endif()
file(GLOB diff_progs CONFIGURE_DEPENDS ${VOREL_ROOT}/tests/diff/*.cpp)
# Each program runs with the translator (diff.NAME), through the interpreter alone
# (diff.NAME.interpret) and with every translated run checked against the interpreter
# (diff.NAME.checked, where a difference ends the run with status 70).
foreach(src ${diff_progs})
  get_filename_component(name ${src} NAME_WE)
  foreach(mode "" interpret checked)
    set(test diff.${name})
    set(runner ${diff_runner})
    if(mode STREQUAL "interpret")
      set(test ${test}.interpret)
      list(APPEND runner --interpret)
    elseif(mode STREQUAL "checked")
      set(test ${test}.checked)
      list(APPEND runner --check-translation)
    endif()
    string(REPLACE "." "-" out ${test})
    add_test(NAME ${test}
             COMMAND ${CMAKE_COMMAND} -DQEMU=${QEMU_PPC} "-DRUNNER=${runner}"
                     -DPROGRAM=${VOREL_WII_BUILD}/tests/diff/${name}.elf -DOUT=${CMAKE_CURRENT_BINARY_DIR}/${out}
                     -P ${CMAKE_CURRENT_SOURCE_DIR}/diff-compare.cmake)
    set_tests_properties(${test} PROPERTIES TIMEOUT ${VOREL_TEST_TIMEOUT})
  endforeach()
endforeach()
