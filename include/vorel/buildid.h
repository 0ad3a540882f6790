// Build ids: the identifier a linker stores in an ELF "GNU" note of type 3 (at most 20 bytes).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct file;

constexpr unsigned BUILD_ID_SIZE_MAX = 20;

// Finds the build id among the ELF notes in [buf, buf + buf_size): 0 with the id in build_id
// (zero-padded to 20 bytes), or -EINVAL when there is none.
int build_id_parse_buf(const void *buf, unsigned char *build_id, u32 buf_size);
// The build id of an ELF executable or shared object read through the file (may sleep): 0 with
// the id in build_id (zero-padded) and its length in *size; -EINVAL when the file is no such
// ELF file or has none; the read's error otherwise.
int build_id_parse_file(struct file *file, unsigned char *build_id, u32 *size);

} // namespace vorel
