// Hash algorithms the crypto tests register (no hash is built into the kernel): block-only
// SHA-256 implementations over the library's block function, as an shash and as native ahashes
// (synchronous, and asynchronous completing from a work item), a keyed shash over the library's
// HMAC-SHA256, and a trivial keyless byte-sum shash for templates.  Each counts its update
// calls and the lengths it was given.
#pragma once

#include <vector>

#include <tests/shared/block_sha256.h>
#include <vorel/crypto/hash.h>
#include <vorel/crypto/scatterwalk.h>
#include <vorel/crypto/sha2.h>
#include <vorel/workqueue.h>

namespace crypto_test {

using namespace vorel;

using sha_core = block_sha256::core;

inline std::vector<unsigned> update_lengths; // every update call's length, all algorithms

inline void sha_core_init(sha_core *c) { block_sha256::core_init(c); }
inline void sha_core_finish(sha_core *c, const u8 *data, unsigned len, u8 *out)
{
    block_sha256::core_finish(c, data, len, out);
}

// ---- The block-only shash, with its update calls recorded -----------------------------------

inline int bo_update(shash_desc *desc, const u8 *data, unsigned len)
{
    update_lengths.push_back(len);
    return block_sha256::update(desc, data, len);
}

inline int bo_finup(shash_desc *desc, const u8 *data, unsigned len, u8 *out)
{
    EXPECT_LE(len, 64u) << "the interface passes at most one block to finup";
    return block_sha256::finup(desc, data, len, out);
}

inline shash_alg block_only_sha256(const char *name, const char *driver, int priority, u32 flags)
{
    shash_alg a = block_sha256::make(name, driver, priority, flags, bo_update);
    a.finup = bo_finup;
    return a;
}

// ---- A keyed shash: HMAC-SHA256 through the library ---------------------------------------

inline int mac_setkey(crypto_shash *tfm, const u8 *key, unsigned keylen)
{
    if (!keylen)
        return -EINVAL; // this test algorithm refuses empty keys
    hmac_sha256_preparekey(static_cast<hmac_sha256_key *>(crypto_shash_ctx(tfm)), key, keylen);
    return 0;
}
inline int mac_init(shash_desc *desc)
{
    __hmac_sha256_init(static_cast<hmac_sha256_context *>(shash_desc_ctx(desc)),
                       static_cast<hmac_sha256_key *>(crypto_shash_ctx(desc->tfm)));
    return 0;
}
inline int mac_update(shash_desc *desc, const u8 *data, unsigned len)
{
    __sha256_update(&static_cast<hmac_sha256_context *>(shash_desc_ctx(desc))->sha_ctx, data, len);
    return 0;
}
inline int mac_final(shash_desc *desc, u8 *out)
{
    hmac_sha256_final(static_cast<hmac_sha256_context *>(shash_desc_ctx(desc)), out);
    return 0;
}
inline shash_alg keyed_sha256()
{
    shash_alg a = {};
    a.init = mac_init;
    a.update = mac_update;
    a.final = mac_final;
    a.setkey = mac_setkey;
    a.descsize = sizeof(hmac_sha256_context);
    a.halg.digestsize = SHA256_DIGEST_SIZE;
    std::strcpy(a.halg.base.cra_name, "hmac(sha256)");
    std::strcpy(a.halg.base.cra_driver_name, "hmac-sha256-test");
    a.halg.base.cra_blocksize = SHA256_BLOCK_SIZE;
    a.halg.base.cra_ctxsize = sizeof(hmac_sha256_key);
    return a;
}

// ---- A keyless byte sum -----------------------------------------------------------------------

inline int sum_init(shash_desc *desc)
{
    *static_cast<u32 *>(shash_desc_ctx(desc)) = 0;
    return 0;
}
inline int sum_update(shash_desc *desc, const u8 *data, unsigned len)
{
    for (unsigned i = 0; i < len; i++)
        *static_cast<u32 *>(shash_desc_ctx(desc)) += data[i];
    return 0;
}
inline int sum_final(shash_desc *desc, u8 *out)
{
    std::memcpy(out, shash_desc_ctx(desc), 4);
    return 0;
}
inline shash_alg byte_sum(const char *name, const char *driver, int priority)
{
    shash_alg a = {};
    a.init = sum_init;
    a.update = sum_update;
    a.final = sum_final;
    a.descsize = 4;
    a.halg.digestsize = 4;
    std::strncpy(a.halg.base.cra_name, name, CRYPTO_MAX_ALG_NAME - 1);
    std::strncpy(a.halg.base.cra_driver_name, driver, CRYPTO_MAX_ALG_NAME - 1);
    a.halg.base.cra_priority = priority;
    a.halg.base.cra_blocksize = 1;
    return a;
}

// ---- Native block-only ahashes ------------------------------------------------------------------

// The request's core state (the interface keeps its own buffer after it).
inline sha_core *ah_core(ahash_request *req) { return static_cast<sha_core *>(ahash_request_ctx(req)); }

inline int ah_init(ahash_request *req)
{
    sha_core_init(ah_core(req));
    return 0;
}
// Whole blocks from the scatterlist; the remainder is left to the interface.
inline int ah_update_now(ahash_request *req)
{
    update_lengths.push_back(req->nbytes);
    EXPECT_FALSE(req->base.flags & CRYPTO_AHASH_REQ_VIRT) << "a block-only algorithm gets scatterlists";
    sha_core *c = ah_core(req);
    u8 block[64];
    unsigned blocks = req->nbytes / 64;
    for (unsigned i = 0; i < blocks; i++) {
        memcpy_from_sglist(block, req->src, i * 64, 64);
        sha256_blocks_generic(c->h, block, 1);
    }
    c->count += blocks * 64;
    return int(req->nbytes % 64);
}
// The interface puts its buffered bytes in front of the caller's: finup may get any length.
inline int ah_finup_now(ahash_request *req)
{
    std::vector<u8> last(req->nbytes);
    memcpy_from_sglist(last.data(), req->src, 0, req->nbytes);
    sha_core_finish(ah_core(req), last.data(), req->nbytes, req->result);
    return 0;
}
inline int ah_digest_now(ahash_request *req)
{
    sha_core *c = ah_core(req);
    sha_core_init(c);
    std::vector<u8> all(req->nbytes);
    memcpy_from_sglist(all.data(), req->src, 0, req->nbytes);
    sha_core_finish(c, all.data(), unsigned(all.size()), req->result);
    return 0;
}
inline int ah_export(ahash_request *req, void *out)
{
    std::memcpy(out, ah_core(req), sizeof(sha_core));
    return 0;
}
inline int ah_import(ahash_request *req, const void *in)
{
    std::memcpy(ah_core(req), in, sizeof(sha_core));
    return 0;
}

// The asynchronous form runs each step from a work item of the system workqueue and completes
// the request from there.
struct async_step {
    work_item work;
    ahash_request *req;
    int (*op)(ahash_request *);
};
inline int async_started = 0;
inline void async_step_fn(work_item *w)
{
    auto *s = container_of(w, async_step, work);
    ahash_request *req = s->req;
    int err = s->op(req);
    delete s;
    req->base.complete(req->base.data, err);
}
inline int ah_async(ahash_request *req, int (*op)(ahash_request *))
{
    auto *s = new async_step;
    INIT_WORK(&s->work, async_step_fn);
    s->req = req;
    s->op = op;
    async_started++;
    schedule_work(&s->work);
    return -EINPROGRESS;
}
inline int ah_update_async(ahash_request *req) { return ah_async(req, ah_update_now); }
inline int ah_finup_async(ahash_request *req) { return ah_async(req, ah_finup_now); }
inline int ah_digest_async(ahash_request *req) { return ah_async(req, ah_digest_now); }

inline ahash_alg native_sha256(const char *driver, int priority, bool async)
{
    ahash_alg a = {};
    a.init = ah_init;
    a.update = async ? ah_update_async : ah_update_now;
    a.finup = async ? ah_finup_async : ah_finup_now;
    a.digest = async ? ah_digest_async : ah_digest_now;
    a.export_state = ah_export;
    a.import_state = ah_import;
    a.halg.digestsize = SHA256_DIGEST_SIZE;
    a.halg.statesize = sizeof(sha_core);
    std::strcpy(a.halg.base.cra_name, "sha256");
    std::strncpy(a.halg.base.cra_driver_name, driver, CRYPTO_MAX_ALG_NAME - 1);
    a.halg.base.cra_priority = priority;
    a.halg.base.cra_flags = CRYPTO_AHASH_ALG_BLOCK_ONLY | (async ? CRYPTO_ALG_ASYNC : 0);
    a.halg.base.cra_blocksize = SHA256_BLOCK_SIZE;
    a.halg.base.cra_reqsize = sizeof(sha_core);
    return a;
}

} // namespace crypto_test
