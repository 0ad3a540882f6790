// What the two hash kinds share inside the crypto layer.
#pragma once

#include <vorel/crypto/hash.h>

namespace vorel {

// The checks and settings common to both kinds' registration: digest size at most 64 bytes, no
// alignment mask (-EINVAL otherwise); the kind bits cleared for the kind to set.
int hash_prepare_alg(hash_alg_common *alg);

} // namespace vorel
