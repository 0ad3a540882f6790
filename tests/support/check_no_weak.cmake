# Fails when a test or benchmark source defines a weak symbol: such a definition would silently
# give way to the kernel's own, or silently replace a missing one.  Declarations of section
# bounds (extern ... weak) are allowed.
file(GLOB_RECURSE srcs ${ROOT}/tests/*.cpp ${ROOT}/tests/*.h ${ROOT}/bench/*.cpp ${ROOT}/bench/*.h)
set(bad "")
foreach(f ${srcs})
  if(f MATCHES "/tests/(target|baremetal|diff)/")
    continue() # freestanding target programs link no kernel library whole
  endif()
  file(STRINGS ${f} lines REGEX "(__attribute__\\(\\(weak\\)\\)|__weak)")
  foreach(l ${lines})
    if(NOT l MATCHES "extern")
      list(APPEND bad "${f}: ${l}")
    endif()
  endforeach()
endforeach()
if(bad)
  string(REPLACE ";" "\n" bad "${bad}")
  message(FATAL_ERROR "weak definitions in tests or benchmarks:\n${bad}")
endif()
