// The SHA-1 block function on the host: the portable one (the console's is assembly).
#pragma once

#include <vorel/crypto/sha1.h>

namespace vorel {

inline void sha1_transform_arch(u32 *state, const u8 *block) { sha1_block_generic(state, block); }

} // namespace vorel
