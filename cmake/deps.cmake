# The outside libraries (lz4, zstd decompression, xxHash, libfdt) are compiled from the Debian
# source packages that scripts/setup unpacks under build/deps; nothing of them is in the tree.
# Each build compiles only the parts the kernel or wiisim calls.

set(LZ4_DIR ${VOREL_DEPS_DIR}/lz4/lib)
set(ZSTD_DIR ${VOREL_DEPS_DIR}/zstd/lib)
set(XXHASH_DIR ${VOREL_DEPS_DIR}/xxhash)
set(FDT_DIR ${VOREL_DEPS_DIR}/libfdt)
foreach(d ${LZ4_DIR} ${ZSTD_DIR} ${XXHASH_DIR} ${FDT_DIR}/lib/libfdt)
  if(NOT EXISTS ${d})
    message(FATAL_ERROR "${d} is missing: run scripts/setup first")
  endif()
endforeach()

if(VOREL_BUILD STREQUAL "wii")
  # Freestanding: a few C library declarations from cmake/freestanding, resolved by the kernel.
  set(dep_flags -ffreestanding -nostdlibinc -msoft-float -mno-altivec -Os -ffunction-sections
      -fdata-sections -fno-stack-protector -isystem ${VOREL_ROOT}/cmake/freestanding)
elseif(VOREL_BUILD STREQUAL "sim")
  set(dep_flags -O2)
else()
  set(dep_flags -O2 -fno-pie)
endif()

function(vorel_dep name)
  cmake_parse_arguments(A "" "" "SOURCES;INCLUDES;DEFINES" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${dep_flags} -w)
  target_compile_definitions(${name} PUBLIC ${A_DEFINES})
  target_include_directories(${name} SYSTEM PUBLIC ${A_INCLUDES})
endfunction()

# Freestanding lz4 takes its memory routines from cmake/lz4_config.h (the compiler's builtins).
vorel_dep(dep_lz4 SOURCES ${LZ4_DIR}/lz4.c INCLUDES ${LZ4_DIR})
target_compile_options(dep_lz4 PUBLIC -include ${VOREL_ROOT}/cmake/lz4_config.h)

# xxHash's own directory first: lz4 ships an older xxhash.h that must not shadow it.
vorel_dep(dep_xxhash SOURCES ${XXHASH_DIR}/xxhash.c INCLUDES ${XXHASH_DIR})

file(GLOB zstd_srcs ${ZSTD_DIR}/common/*.c ${ZSTD_DIR}/decompress/*.c)
list(FILTER zstd_srcs EXCLUDE REGEX "/(pool|threading)\\.c$")
vorel_dep(dep_zstd SOURCES ${zstd_srcs} INCLUDES ${ZSTD_DIR} ${ZSTD_DIR}/common
          DEFINES ZSTD_LEGACY_SUPPORT=0 ZSTD_DISABLE_ASM DEBUGLEVEL=0 XXH_NAMESPACE=ZSTD_ ZSTD_NO_INTRINSICS)
if(NOT VOREL_BUILD STREQUAL "sim")
  # In the kernel the library's memory comes from the kernel's allocator (lib/decompress.cpp).
  target_compile_definitions(dep_zstd PRIVATE malloc=vorel_dep_malloc calloc=vorel_dep_calloc free=vorel_dep_free)
endif()

file(GLOB fdt_srcs ${FDT_DIR}/lib/libfdt/*.c)
vorel_dep(dep_fdt SOURCES ${fdt_srcs} INCLUDES ${FDT_DIR}/include/lib/libfdt ${FDT_DIR}/lib/libfdt)
