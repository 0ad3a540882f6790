# Fails when a test or benchmark source defines a weak symbol: such a definition would silently
# give way to the kernel's own, or silently replace a missing one.  Declarations of section
# bounds (extern ... weak, without a body or an initial value) are allowed.
file(GLOB_RECURSE srcs ${ROOT}/tests/*.cpp ${ROOT}/tests/*.h ${ROOT}/bench/*.cpp ${ROOT}/bench/*.h)
set(bad "")
foreach(f ${srcs})
  file(STRINGS ${f} lines REGEX "(__attribute__\\(\\(weak\\)\\)|__weak|gnu::weak)")
  foreach(l ${lines})
    if(NOT l MATCHES "extern" OR l MATCHES "[{=]")
      list(APPEND bad "${f}: ${l}")
    endif()
  endforeach()
endforeach()
if(bad)
  string(REPLACE ";" "\n" bad "${bad}")
  message(FATAL_ERROR "weak definitions in tests or benchmarks:\n${bad}")
endif()
