// Build ids: the identifier a linker stores in an ELF "GNU" note of type 3 (at most 20 bytes).
#pragma once

#include <vorel/types.h>

namespace vorel {

constexpr unsigned BUILD_ID_SIZE_MAX = 20;

// Finds the build id among the ELF notes in [buf, buf + buf_size): 0 with the id in build_id
// (zero-padded to 20 bytes), or -EINVAL when there is none.
int build_id_parse_buf(const void *buf, unsigned char *build_id, u32 buf_size);

} // namespace vorel
