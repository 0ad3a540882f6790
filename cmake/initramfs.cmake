# vorel_initramfs(<target> OUTPUT <archive> LIST <list> [FORMAT newc|crc] [COMPRESS lz4|zstd]
#                 [BASE <dir>] [DEPENDS <targets or files>...])
# Builds a cpio archive with scripts/mkinitramfs from an entry list (see that script for the
# list's format).  Build outputs in the list are named relative to BASE (default: the top of
# the build tree); DEPENDS names the targets that make them, so the archive is remade after
# them.
function(vorel_initramfs target)
  cmake_parse_arguments(arg "" "OUTPUT;LIST;FORMAT;COMPRESS;BASE" "DEPENDS" ${ARGN})
  if(NOT arg_OUTPUT OR NOT arg_LIST)
    message(FATAL_ERROR "vorel_initramfs(${target}): OUTPUT and LIST are required")
  endif()
  set(opts)
  if(arg_FORMAT)
    list(APPEND opts -H ${arg_FORMAT})
  endif()
  if(arg_COMPRESS)
    list(APPEND opts -c ${arg_COMPRESS})
  endif()
  if(NOT arg_BASE)
    set(arg_BASE ${CMAKE_BINARY_DIR})
  endif()
  add_custom_command(OUTPUT ${arg_OUTPUT}
    COMMAND ${VOREL_ROOT}/scripts/mkinitramfs ${opts} -C ${arg_BASE} -o ${arg_OUTPUT} ${arg_LIST}
    DEPENDS ${arg_LIST} ${VOREL_ROOT}/scripts/mkinitramfs ${arg_DEPENDS}
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${arg_OUTPUT})
endfunction()
