// The console's SHA-1 block function: one fully unrolled sequence of the 80 steps with the
// message schedule in registers (arch/powerpc/crypto/sha1-powerpc-asm.S), loading the block
// with the processor's own big-endian word loads.
#pragma once

#include <vorel/types.h>

namespace vorel {

extern "C" void powerpc_sha_transform(u32 *state, const u8 *block);

inline void sha1_transform_arch(u32 *state, const u8 *block) { powerpc_sha_transform(state, block); }

} // namespace vorel
