// The two hash kinds.  A synchronous hash (shash) runs one call per piece of data, its running
// state in a descriptor the caller supplies.  An asynchronous hash (ahash) runs request records
// that may complete later through a callback, over scatterlists or plain memory; an ahash handle
// can be made on any shash algorithm, so the asynchronous interface sees every hash.
//
// For algorithms that process whole blocks only (block-only), the interface buffers the partial
// block at the end of the descriptor or request context (the block, then one length byte) and
// exports it after the algorithm's own (core) state.
#pragma once

#include <vorel/crypto.h>
#include <vorel/crypto/algapi.h>
#include <vorel/crypto/utils.h>
#include <vorel/scatterlist.h>

namespace vorel {

struct crypto_shash;
struct crypto_ahash;
struct shash_desc;
struct ahash_request;

// Hash flag bits of crypto_alg.cra_flags.
constexpr u32 CRYPTO_AHASH_ALG_BLOCK_ONLY = 0x01000000;
constexpr u32 CRYPTO_AHASH_ALG_FINAL_NONZERO = 0x02000000; // the interface holds one byte back
constexpr u32 CRYPTO_AHASH_ALG_FINUP_MAX = 0x04000000;     // finup takes any length
constexpr u32 CRYPTO_AHASH_ALG_NO_EXPORT_CORE = 0x08000000;

// Request flag: the source and result are plain memory addresses.
constexpr u32 CRYPTO_AHASH_REQ_VIRT = 0x00000001;

// Limits.
constexpr unsigned HASH_MAX_DIGESTSIZE = 64;
constexpr unsigned HASH_MAX_DESCSIZE = 393;
constexpr unsigned HASH_MAX_STATESIZE = 345;
constexpr unsigned HASH_MAX_REQSIZE = 489;  // a synchronous ahash request
constexpr unsigned HASH_MIN_REQSIZE = 393;  // every native ahash handle's request size

struct hash_alg_common {
    unsigned int digestsize;
    unsigned int statesize;
    crypto_alg base;
};

struct shash_alg {
    int (*init)(shash_desc *desc);
    // Block-only algorithms return the bytes they left unprocessed (fewer than a block).
    int (*update)(shash_desc *desc, const u8 *data, unsigned int len);
    int (*final)(shash_desc *desc, u8 *out);
    int (*finup)(shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
    int (*digest)(shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
    int (*export_state)(shash_desc *desc, void *out);
    int (*import_state)(shash_desc *desc, const void *in);
    int (*export_core)(shash_desc *desc, void *out);
    int (*import_core)(shash_desc *desc, const void *in);
    int (*setkey)(crypto_shash *tfm, const u8 *key, unsigned int keylen);
    int (*init_tfm)(crypto_shash *tfm);
    void (*exit_tfm)(crypto_shash *tfm);
    int (*clone_tfm)(crypto_shash *dst, crypto_shash *src);
    unsigned int descsize;
    hash_alg_common halg;
};

struct crypto_shash {
    crypto_tfm base;
};

struct shash_desc {
    crypto_shash *tfm;
    alignas(CRYPTO_MINALIGN) u8 __ctx[];
};

struct ahash_alg {
    int (*init)(ahash_request *req);
    int (*update)(ahash_request *req);
    int (*final)(ahash_request *req);
    int (*finup)(ahash_request *req);
    int (*digest)(ahash_request *req);
    int (*export_state)(ahash_request *req, void *out);
    int (*import_state)(ahash_request *req, const void *in);
    int (*export_core)(ahash_request *req, void *out);
    int (*import_core)(ahash_request *req, const void *in);
    int (*setkey)(crypto_ahash *tfm, const u8 *key, unsigned int keylen);
    int (*init_tfm)(crypto_ahash *tfm);
    void (*exit_tfm)(crypto_ahash *tfm);
    int (*clone_tfm)(crypto_ahash *dst, crypto_ahash *src);
    hash_alg_common halg;
};

struct crypto_ahash {
    bool using_shash; // backed by an shash handle, kept in the context
    unsigned int statesize;
    unsigned int reqsize;
    crypto_tfm base;
};

struct ahash_request {
    crypto_async_request base;
    unsigned int nbytes;
    union {
        scatterlist *src;
        const u8 *svirt;
    };
    u8 *result;
    scatterlist sg_head[2]; // the buffered partial block in front of the caller's list
    crypto_completion_t saved_complete;
    void *saved_data;
    alignas(CRYPTO_MINALIGN) u8 __ctx[];
};

// A cursor over a request's source: segments that never cross a page.
struct crypto_hash_walk {
    const u8 *data;
    unsigned int offset;
    unsigned int flags;
    page *pg;
    unsigned int entrylen;
    unsigned int total;
    scatterlist *sg;
};

// Template instances of the two kinds: the free callback, then the kind's algorithm record whose
// crypto_alg is the instance's, then the rest of the crypto_instance and its context.
struct shash_instance {
    void (*free)(shash_instance *inst);
    union {
        struct {
            char head[offsetof(shash_alg, halg.base)];
            crypto_instance base;
        } s;
        shash_alg alg;
    };
};

struct ahash_instance {
    void (*free)(ahash_instance *inst);
    union {
        struct {
            char head[offsetof(ahash_alg, halg.base)];
            crypto_instance base;
        } s;
        ahash_alg alg;
    };
};

extern const crypto_type crypto_shash_type;
extern const crypto_type crypto_ahash_type;

// ---- Accessors --------------------------------------------------------------------------------

inline crypto_tfm *crypto_shash_tfm(crypto_shash *tfm) { return &tfm->base; }
inline crypto_shash *__crypto_shash_cast(crypto_tfm *tfm) { return container_of(tfm, crypto_shash, base); }
inline shash_alg *__crypto_shash_alg(crypto_alg *alg) { return container_of(alg, shash_alg, halg.base); }
inline shash_alg *crypto_shash_alg(crypto_shash *tfm) { return __crypto_shash_alg(tfm->base.__crt_alg); }
inline unsigned int crypto_shash_digestsize(crypto_shash *tfm) { return crypto_shash_alg(tfm)->halg.digestsize; }
inline unsigned int crypto_shash_statesize(crypto_shash *tfm) { return crypto_shash_alg(tfm)->halg.statesize; }
inline unsigned int crypto_shash_descsize(crypto_shash *tfm) { return crypto_shash_alg(tfm)->descsize; }
inline unsigned int crypto_shash_blocksize(crypto_shash *tfm) { return tfm->base.__crt_alg->cra_blocksize; }
inline u32 crypto_shash_get_flags(crypto_shash *tfm) { return tfm->base.crt_flags; }
inline void *shash_desc_ctx(shash_desc *desc) { return desc->__ctx; }
inline void *crypto_shash_ctx(crypto_shash *tfm) { return crypto_tfm_ctx(&tfm->base); }

inline crypto_tfm *crypto_ahash_tfm(crypto_ahash *tfm) { return &tfm->base; }
inline crypto_ahash *__crypto_ahash_cast(crypto_tfm *tfm) { return container_of(tfm, crypto_ahash, base); }
inline hash_alg_common *__crypto_hash_alg_common(crypto_alg *alg) { return container_of(alg, hash_alg_common, base); }
inline ahash_alg *crypto_ahash_alg(crypto_ahash *tfm) { return container_of(tfm->base.__crt_alg, ahash_alg, halg.base); }
inline unsigned int crypto_ahash_digestsize(crypto_ahash *tfm)
{
    return __crypto_hash_alg_common(tfm->base.__crt_alg)->digestsize;
}
inline unsigned int crypto_ahash_statesize(crypto_ahash *tfm) { return tfm->statesize; }
inline unsigned int crypto_ahash_reqsize(crypto_ahash *tfm) { return tfm->reqsize; }
inline unsigned int crypto_ahash_blocksize(crypto_ahash *tfm) { return tfm->base.__crt_alg->cra_blocksize; }
inline u32 crypto_ahash_get_flags(crypto_ahash *tfm) { return tfm->base.crt_flags; }
inline void *crypto_ahash_ctx(crypto_ahash *tfm) { return crypto_tfm_ctx(&tfm->base); }
inline crypto_ahash *crypto_ahash_reqtfm(ahash_request *req) { return __crypto_ahash_cast(req->base.tfm); }
inline void *ahash_request_ctx(ahash_request *req) { return req->__ctx; }

inline shash_instance *shash_alg_instance(crypto_shash *tfm)
{
    return container_of(crypto_tfm_alg_instance(&tfm->base), shash_instance, s.base);
}
inline void *shash_instance_ctx(shash_instance *inst) { return crypto_instance_ctx(&inst->s.base); }
inline crypto_instance *shash_crypto_instance(shash_instance *inst) { return &inst->s.base; }
inline void *ahash_instance_ctx(ahash_instance *inst) { return crypto_instance_ctx(&inst->s.base); }
inline crypto_instance *ahash_crypto_instance(ahash_instance *inst) { return &inst->s.base; }

// ---- Synchronous hashes -----------------------------------------------------------------------

crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask);
inline void crypto_free_shash(crypto_shash *tfm) { crypto_destroy_tfm(tfm, crypto_shash_tfm(tfm)); }
int crypto_has_shash(const char *alg_name, u32 type, u32 mask);
int crypto_grab_shash(crypto_spawn *spawn, crypto_instance *inst, const char *name, u32 type, u32 mask);

int crypto_register_shash(shash_alg *alg);
void crypto_unregister_shash(shash_alg *alg);
int crypto_register_shashes(shash_alg *algs, int count);
void crypto_unregister_shashes(shash_alg *algs, int count);
int shash_register_instance(crypto_template *tmpl, shash_instance *inst);
void shash_free_singlespawn_instance(shash_instance *inst);

int crypto_shash_setkey(crypto_shash *tfm, const u8 *key, unsigned int keylen);
int crypto_shash_init(shash_desc *desc);
// With out null an update; otherwise the last data and the digest, after which the descriptor
// is cleared.
int crypto_shash_finup(shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
inline int crypto_shash_update(shash_desc *desc, const u8 *data, unsigned int len)
{
    return crypto_shash_finup(desc, data, len, nullptr);
}
inline int crypto_shash_final(shash_desc *desc, u8 *out) { return crypto_shash_finup(desc, nullptr, 0, out); }
int crypto_shash_digest(shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
int crypto_shash_tfm_digest(crypto_shash *tfm, const u8 *data, unsigned int len, u8 *out);

// A descriptor on the stack, large enough for any shash algorithm; cleared after use with
// shash_desc_zero.
#define SHASH_DESC_ON_STACK(desc, shash)                                                           \
    alignas(::vorel::CRYPTO_MINALIGN) ::vorel::u8                                                  \
        __##desc##_desc[sizeof(::vorel::shash_desc) + ::vorel::HASH_MAX_DESCSIZE];                 \
    ::vorel::shash_desc *desc = reinterpret_cast<::vorel::shash_desc *>(__##desc##_desc);          \
    desc->tfm = shash
inline void shash_desc_zero(shash_desc *desc)
{
    memzero_explicit(desc, sizeof(*desc) + crypto_shash_descsize(desc->tfm));
}
int crypto_shash_export(shash_desc *desc, void *out);
int crypto_shash_import(shash_desc *desc, const void *in);
int crypto_shash_export_core(shash_desc *desc, void *out);
int crypto_shash_import_core(shash_desc *desc, const void *in);
crypto_shash *crypto_clone_shash(crypto_shash *tfm);
bool crypto_shash_alg_has_setkey(shash_alg *alg);

// ---- Asynchronous hashes ----------------------------------------------------------------------

crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask);
inline void crypto_free_ahash(crypto_ahash *tfm) { crypto_destroy_tfm(tfm, crypto_ahash_tfm(tfm)); }
int crypto_has_ahash(const char *alg_name, u32 type, u32 mask);
int crypto_grab_ahash(crypto_spawn *spawn, crypto_instance *inst, const char *name, u32 type, u32 mask);

int crypto_register_ahash(ahash_alg *alg);
void crypto_unregister_ahash(ahash_alg *alg);
int crypto_register_ahashes(ahash_alg *algs, int count);
void crypto_unregister_ahashes(ahash_alg *algs, int count);
int ahash_register_instance(crypto_template *tmpl, ahash_instance *inst);
void ahash_free_singlespawn_instance(ahash_instance *inst);

// A request for the handle (its context of the handle's request size), or null.
ahash_request *ahash_request_alloc(crypto_ahash *tfm, gfp_t gfp);
void ahash_request_free(ahash_request *req);
inline void ahash_request_set_tfm(ahash_request *req, crypto_ahash *tfm) { req->base.tfm = crypto_ahash_tfm(tfm); }
inline void ahash_request_set_callback(ahash_request *req, u32 flags, crypto_completion_t complete, void *data)
{
    req->base.complete = complete;
    req->base.data = data;
    req->base.flags &= CRYPTO_AHASH_REQ_VIRT | CRYPTO_TFM_REQ_ON_STACK;
    req->base.flags |= flags & ~(CRYPTO_AHASH_REQ_VIRT | CRYPTO_TFM_REQ_ON_STACK);
}
inline void ahash_request_set_crypt(ahash_request *req, scatterlist *src, u8 *result, unsigned int nbytes)
{
    req->src = src;
    req->nbytes = nbytes;
    req->result = result;
    req->base.flags &= ~CRYPTO_AHASH_REQ_VIRT;
}
inline void ahash_request_set_virt(ahash_request *req, const u8 *src, u8 *result, unsigned int nbytes)
{
    req->svirt = src;
    req->nbytes = nbytes;
    req->result = result;
    req->base.flags |= CRYPTO_AHASH_REQ_VIRT;
}

int crypto_ahash_setkey(crypto_ahash *tfm, const u8 *key, unsigned int keylen);
int crypto_ahash_init(ahash_request *req);
int crypto_ahash_update(ahash_request *req);
int crypto_ahash_finup(ahash_request *req);
int crypto_ahash_digest(ahash_request *req);
int crypto_ahash_export(ahash_request *req, void *out);
int crypto_ahash_import(ahash_request *req, const void *in);
int crypto_ahash_export_core(ahash_request *req, void *out);
int crypto_ahash_import_core(ahash_request *req, const void *in);
// One digest of plain memory through the handle's fallback (the handle itself without one).
int crypto_hash_digest(crypto_ahash *tfm, const u8 *data, unsigned int len, u8 *out);
crypto_ahash *crypto_clone_ahash(crypto_ahash *tfm);
bool crypto_hash_alg_has_setkey(hash_alg_common *halg);

// The walk over a request's source: the first segment's length (0 for no data), then after each
// segment the next one's, 0 at the end, or the error passed in.
int crypto_hash_walk_first(ahash_request *req, crypto_hash_walk *walk);
int crypto_hash_walk_done(crypto_hash_walk *walk, int err);
inline bool crypto_hash_walk_last(const crypto_hash_walk *walk) { return !(walk->entrylen | walk->total); }

} // namespace vorel
