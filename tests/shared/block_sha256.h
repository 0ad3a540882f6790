// A block-only SHA-256 shash for tests and test-image routines that register a hash of their
// own (no hash is built into the kernel): the algorithm takes whole blocks through the
// library's block function and finishes with the library's final; the interface buffers the
// rest.  Its core state is the chaining words and the bytes hashed so far.
#pragma once

#include <vorel/crypto/hash.h>
#include <vorel/crypto/sha2.h>
#include <vorel/string.h>

namespace block_sha256 {

using namespace vorel;

struct core {
    u32 h[8];
    u64 count;
};

inline void core_init(core *c)
{
    vorel::memcpy(c->h, sha256_iv, sizeof c->h);
    c->count = 0;
}

// Finishes from the core and the last bytes (any number) with the library.
inline void core_finish(core *c, const u8 *data, unsigned len, u8 *out)
{
    sha256_context ctx;
    vorel::memcpy(ctx.h, c->h, sizeof ctx.h);
    ctx.bytecount = c->count;
    __sha256_update(&ctx, data, len);
    sha256_final(&ctx, out);
}

// Whole blocks; the remainder is left to the interface.
inline int core_update(core *c, const u8 *data, unsigned len)
{
    unsigned blocks = len / SHA256_BLOCK_SIZE;
    sha256_blocks_generic(c->h, data, blocks);
    c->count += u64(blocks) * SHA256_BLOCK_SIZE;
    return int(len % SHA256_BLOCK_SIZE);
}

inline core *desc_core(shash_desc *desc) { return static_cast<core *>(shash_desc_ctx(desc)); }

inline int init(shash_desc *desc)
{
    core_init(desc_core(desc));
    return 0;
}
inline int update(shash_desc *desc, const u8 *data, unsigned len) { return core_update(desc_core(desc), data, len); }
inline int finup(shash_desc *desc, const u8 *data, unsigned len, u8 *out)
{
    core_finish(desc_core(desc), data, len, out);
    return 0;
}
inline int export_state(shash_desc *desc, void *out)
{
    vorel::memcpy(out, desc_core(desc), sizeof(core));
    return 0;
}
inline int import_state(shash_desc *desc, const void *in)
{
    vorel::memcpy(desc_core(desc), in, sizeof(core));
    return 0;
}

inline shash_alg make(const char *name, const char *driver, int priority, u32 flags,
                      int (*update_fn)(shash_desc *, const u8 *, unsigned) = update)
{
    shash_alg a = {};
    a.init = init;
    a.update = update_fn;
    a.finup = finup;
    a.export_state = export_state;
    a.import_state = import_state;
    a.descsize = sizeof(core);
    a.halg.digestsize = SHA256_DIGEST_SIZE;
    a.halg.statesize = sizeof(core);
    strscpy(a.halg.base.cra_name, name);
    strscpy(a.halg.base.cra_driver_name, driver);
    a.halg.base.cra_priority = priority;
    a.halg.base.cra_flags = CRYPTO_AHASH_ALG_BLOCK_ONLY | flags;
    a.halg.base.cra_blocksize = SHA256_BLOCK_SIZE;
    return a;
}

} // namespace block_sha256
