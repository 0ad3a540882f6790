// The crypto API's core records: an algorithm implementation (crypto_alg), the operations of an
// algorithm kind (crypto_type), a transform handle through which callers use an algorithm
// (crypto_tfm), the head of every request record, and the single-block cipher calls.
//
// Algorithms are found by generic name ("sha256") or by driver name ("sha256-generic"); among
// the implementations of one name the highest priority wins.  Requests pass a type and a mask
// of flag bits: an algorithm matches when (flags ^ type) & mask is zero.
#pragma once

#include <vorel/completion.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/list.h>
#include <vorel/refcount.h>
#include <vorel/types.h>

namespace vorel {

struct crypto_tfm;
struct crypto_type;
struct crypto_instance;
struct module;
struct seq_file;

// ---- Flag bits of crypto_alg.cra_flags (and of request types and masks) -----------------------

constexpr u32 CRYPTO_ALG_TYPE_MASK = 0x0000000f;
constexpr u32 CRYPTO_ALG_TYPE_CIPHER = 0x00000001;
constexpr u32 CRYPTO_ALG_TYPE_AKCIPHER = 0x00000006;
constexpr u32 CRYPTO_ALG_TYPE_SIG = 0x00000007;
constexpr u32 CRYPTO_ALG_TYPE_SHASH = 0x0000000e;
constexpr u32 CRYPTO_ALG_TYPE_AHASH = 0x0000000f;
constexpr u32 CRYPTO_ALG_TYPE_HASH_MASK = 0x0000000e; // matches both hash kinds
constexpr u32 CRYPTO_ALG_TYPE_AHASH_MASK = 0x0000000e;

constexpr u32 CRYPTO_ALG_LARVAL = 0x00000010;    // a placeholder while an algorithm is built
constexpr u32 CRYPTO_ALG_DEAD = 0x00000020;      // unregistered
constexpr u32 CRYPTO_ALG_DYING = 0x00000040;     // reported unusable; never found
constexpr u32 CRYPTO_ALG_ASYNC = 0x00000080;
constexpr u32 CRYPTO_ALG_NEED_FALLBACK = 0x00000100;
constexpr u32 CRYPTO_ALG_DUP_FIRST = 0x00000200; // register a copy of the record
constexpr u32 CRYPTO_ALG_TESTED = 0x00000400;
constexpr u32 CRYPTO_ALG_INSTANCE = 0x00000800;  // built from a template
constexpr u32 CRYPTO_ALG_INTERNAL = 0x00002000;  // found only by callers naming this bit
constexpr u32 CRYPTO_ALG_OPTIONAL_KEY = 0x00004000; // hashes: a key is optional
constexpr u32 CRYPTO_NOLOAD = 0x00008000;        // lookups: never request a module
constexpr u32 CRYPTO_ALG_ALLOCATES_MEMORY = 0x00010000;
constexpr u32 CRYPTO_ALG_RESTRICTED = 0x00020000; // found only by callers naming this bit
constexpr u32 CRYPTO_ALG_REQ_VIRT = 0x00040000;  // hashes: accepts plain memory addresses
constexpr u32 CRYPTO_ALG_NO_FALLBACK = 0x00080000;
// The bits an instance takes from the algorithms it is built on.
constexpr u32 CRYPTO_ALG_INHERITED_FLAGS = CRYPTO_ALG_ASYNC | CRYPTO_ALG_NEED_FALLBACK | CRYPTO_ALG_ALLOCATES_MEMORY;

// Transform flags (crypto_tfm.crt_flags).
constexpr u32 CRYPTO_TFM_NEED_KEY = 0x00000001; // every operation but setkey fails with -ENOKEY

// Request flags (crypto_async_request.flags).
constexpr u32 CRYPTO_TFM_REQ_MAY_SLEEP = 0x00000200;
constexpr u32 CRYPTO_TFM_REQ_MAY_BACKLOG = 0x00000400;
constexpr u32 CRYPTO_TFM_REQ_ON_STACK = 0x00000800;

constexpr size_t CRYPTO_MAX_ALG_NAME = 128;
// The alignment of every transform's private context.
constexpr unsigned CRYPTO_MINALIGN = 32;
constexpr unsigned MAX_CIPHER_BLOCKSIZE = 16;
constexpr unsigned MAX_CIPHER_ALIGNMASK = 15;
// The registration limits of crypto_check_alg.
constexpr unsigned MAX_ALGAPI_BLOCKSIZE = 160;
constexpr unsigned MAX_ALGAPI_ALIGNMASK = 127;

// ---- Records ----------------------------------------------------------------------------------

// The slots of a single-block cipher.
struct cipher_alg {
    unsigned int cia_min_keysize;
    unsigned int cia_max_keysize;
    int (*cia_setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
    void (*cia_encrypt)(crypto_tfm *tfm, u8 *dst, const u8 *src);
    void (*cia_decrypt)(crypto_tfm *tfm, u8 *dst, const u8 *src);
};

// One registered algorithm implementation.
struct crypto_alg {
    list_head cra_list;  // in the algorithm list
    list_head cra_users; // the spawns of instances built on this algorithm
    u32 cra_flags;
    unsigned int cra_blocksize;
    unsigned int cra_ctxsize;
    unsigned int cra_alignmask;
    unsigned int cra_reqsize;
    int cra_priority;
    refcount_t cra_refcnt; // 1 from registration; the last put destroys the record
    char cra_name[CRYPTO_MAX_ALG_NAME];
    char cra_driver_name[CRYPTO_MAX_ALG_NAME];
    const crypto_type *cra_type; // null only for single-block ciphers
    cipher_alg cra_cipher;
    int (*cra_init)(crypto_tfm *tfm);
    void (*cra_exit)(crypto_tfm *tfm);
    void (*cra_destroy)(crypto_alg *alg);
    module *cra_module; // null when built in
};

// The operations of one algorithm kind.
struct crypto_type {
    unsigned int (*ctxsize)(crypto_alg *alg, u32 type, u32 mask);
    unsigned int (*extsize)(crypto_alg *alg);
    int (*init_tfm)(crypto_tfm *tfm);
    void (*show)(seq_file *m, crypto_alg *alg);
    int (*report)(void *msg, crypto_alg *alg); // no kind reports here
    void (*free)(crypto_instance *inst);
    void (*destroy)(crypto_alg *alg);
    unsigned int type;
    unsigned int maskclear;
    unsigned int maskset;
    unsigned int tfmsize; // bytes of the kind's handle before the crypto_tfm
    unsigned int algsize; // bytes of the kind's algorithm record before the crypto_alg
};

// A transform handle; the algorithm's private context follows it.
struct crypto_tfm {
    refcount_t refcnt;
    u32 crt_flags;
    int node;
    crypto_tfm *fb; // the fallback: the handle itself unless the kind gives it one
    void (*exit)(crypto_tfm *tfm);
    crypto_alg *__crt_alg;
    alignas(CRYPTO_MINALIGN) u8 __crt_ctx[];
};

using crypto_completion_t = void (*)(void *data, int err);

// The head of every request record.
struct crypto_async_request {
    list_head list;
    crypto_completion_t complete;
    void *data;
    crypto_tfm *tfm;
    u32 flags;
};

// Waiting synchronously for an asynchronous request: its callback is crypto_req_done with the
// wait as data.
struct crypto_wait {
    ::vorel::completion completion;
    int err;
};

inline void crypto_init_wait(crypto_wait *wait)
{
    init_completion(&wait->completion);
    wait->err = 0;
}
void crypto_req_done(void *data, int err);
// The request's result: for a request that went asynchronous (-EINPROGRESS, -EBUSY) the one
// its completion reports.
inline int crypto_wait_req(int err, crypto_wait *wait)
{
    if (err == -EINPROGRESS || err == -EBUSY) {
        wait_for_completion(&wait->completion);
        reinit_completion(&wait->completion);
        err = wait->err;
    }
    return err;
}

// ---- Accessors --------------------------------------------------------------------------------

inline void *crypto_tfm_ctx(crypto_tfm *tfm) { return tfm->__crt_ctx; }
// The context aligned as the algorithm asks (room for the surplus is allocated).
inline void *crypto_tfm_ctx_aligned(crypto_tfm *tfm)
{
    unsigned long a = tfm->__crt_alg->cra_alignmask;
    return reinterpret_cast<void *>((reinterpret_cast<unsigned long>(tfm->__crt_ctx) + a) & ~a);
}
inline crypto_alg *crypto_tfm_alg(crypto_tfm *tfm) { return tfm->__crt_alg; }
inline const char *crypto_tfm_alg_name(crypto_tfm *tfm) { return tfm->__crt_alg->cra_name; }
inline const char *crypto_tfm_alg_driver_name(crypto_tfm *tfm) { return tfm->__crt_alg->cra_driver_name; }
inline unsigned int crypto_tfm_alg_blocksize(crypto_tfm *tfm) { return tfm->__crt_alg->cra_blocksize; }
inline unsigned int crypto_tfm_alg_alignmask(crypto_tfm *tfm) { return tfm->__crt_alg->cra_alignmask; }
inline u32 crypto_tfm_get_flags(crypto_tfm *tfm) { return tfm->crt_flags; }
inline void crypto_tfm_set_flags(crypto_tfm *tfm, u32 flags) { tfm->crt_flags |= flags; }
inline void crypto_tfm_clear_flags(crypto_tfm *tfm, u32 flags) { tfm->crt_flags &= ~flags; }

// ---- Lookup and handles -----------------------------------------------------------------------

// A reference on the algorithm and its module (null when the module is going away), and its
// release.
crypto_alg *crypto_mod_get(crypto_alg *alg);
void crypto_mod_put(crypto_alg *alg);

// The best matching algorithm, loading modules and waiting for one being built: a referenced
// algorithm or an error pointer (-ENOENT, -ELIBBAD, -EAGAIN, -EINTR, -ETIMEDOUT, ...).
crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask);
// The same through a kind, whose type and mask bits are applied first.
crypto_alg *crypto_find_alg(const char *alg_name, const crypto_type *frontend, u32 type, u32 mask);
int crypto_has_alg(const char *name, u32 type, u32 mask);
int crypto_type_has_alg(const char *name, const crypto_type *frontend, u32 type, u32 mask);

// A kind-typed handle on alg (its reference passes to the handle): the start of the kind's
// handle, or an error pointer.
void *crypto_create_tfm_node(crypto_alg *alg, const crypto_type *frontend, int node);
// Finds and creates, retrying while the algorithm goes away (-EAGAIN) unless a fatal signal
// is pending (-EINTR).
void *crypto_alloc_tfm_node(const char *alg_name, const crypto_type *frontend, u32 type, u32 mask, int node);
// An untyped handle (single-block ciphers), with the same retries.
crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask);
crypto_tfm *__crypto_alloc_tfmgfp(crypto_alg *alg, u32 type, u32 mask, gfp_t gfp);
crypto_tfm *__crypto_alloc_tfm(crypto_alg *alg, u32 type, u32 mask);
// Drops one reference on the handle whose memory starts at mem; the last tears it down.
void crypto_destroy_tfm(void *mem, crypto_tfm *tfm);
inline void crypto_free_tfm(crypto_tfm *tfm) { crypto_destroy_tfm(tfm, tfm); }
// A new handle of the kind on the same algorithm (atomic allocation): not initialised, its
// flags copied.
void *crypto_clone_tfm(const crypto_type *frontend, crypto_tfm *otfm);
// Context bytes beside a kind-typed handle: the algorithm's context and its alignment surplus.
unsigned int crypto_alg_extsize(crypto_alg *alg);
// Marks an algorithm dying: later lookups skip it.
void crypto_shoot_alg(crypto_alg *alg);
// A request on the caller's stack copied to the heap (its on-stack mark cleared); when no copy
// can be made, the same request moved to its transform's fallback.
crypto_async_request *crypto_request_clone(crypto_async_request *req, size_t total, gfp_t gfp);

int crypto_register_alg(crypto_alg *alg);
void crypto_unregister_alg(crypto_alg *alg);
int crypto_register_algs(crypto_alg *algs, int count);
void crypto_unregister_algs(crypto_alg *algs, int count);

// ---- Single-block ciphers (untyped handles of kind 1) ----------------------------------------

struct crypto_cipher {
    crypto_tfm base;
};

inline crypto_tfm *crypto_cipher_tfm(crypto_cipher *tfm) { return &tfm->base; }
inline crypto_cipher *__crypto_cipher_cast(crypto_tfm *tfm) { return reinterpret_cast<crypto_cipher *>(tfm); }
inline crypto_cipher *crypto_alloc_cipher(const char *alg_name, u32 type, u32 mask)
{
    type &= ~CRYPTO_ALG_TYPE_MASK;
    type |= CRYPTO_ALG_TYPE_CIPHER;
    mask |= CRYPTO_ALG_TYPE_MASK;
    return __crypto_cipher_cast(crypto_alloc_base(alg_name, type, mask));
}
inline void crypto_free_cipher(crypto_cipher *tfm) { crypto_free_tfm(crypto_cipher_tfm(tfm)); }
inline unsigned int crypto_cipher_blocksize(crypto_cipher *tfm)
{
    return crypto_tfm_alg_blocksize(crypto_cipher_tfm(tfm));
}

// -EINVAL for a key length outside the algorithm's range, -ENOMEM when a misaligned key cannot
// be copied, or the algorithm's result.
int crypto_cipher_setkey(crypto_cipher *tfm, const u8 *key, unsigned int keylen);
void crypto_cipher_encrypt_one(crypto_cipher *tfm, u8 *dst, const u8 *src);
void crypto_cipher_decrypt_one(crypto_cipher *tfm, u8 *dst, const u8 *src);
// A second handle with the same key: -ENOSYS for an algorithm with an init callback (its state
// cannot be copied), -ESTALE when it is going away.
crypto_cipher *crypto_clone_cipher(crypto_cipher *cipher);

} // namespace vorel
