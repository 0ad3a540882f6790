// The asynchronous hash kind.  A handle is either backed by an shash handle (every call runs
// synchronously on a descriptor in the request context) or native: requests go to the
// algorithm, which may complete them later through the request's callback.  For native
// block-only algorithms the interface keeps the partial block at the end of the request context
// and puts it in front of the caller's scatterlist with the request's own two-entry list; its
// completion wrappers restore the request before the caller's callback runs.  Plain-address
// requests to an algorithm that only takes scatterlists run on a synchronous fallback, which
// takes over the whole exported state and gives it back.
#include <vorel/bug.h>
#include <vorel/crypto/hash.h>
#include <vorel/crypto/scatterwalk.h>
#include <vorel/crypto/utils.h>
#include <vorel/kernel.h>
#include <vorel/memblock.h>
#include <vorel/mm.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "hash.h"
#include "internal.h"

namespace vorel {

namespace {

inline u32 ahash_alg_flags(crypto_ahash *tfm) { return tfm->base.__crt_alg->cra_flags; }
inline bool ahash_block_only(crypto_ahash *tfm) { return ahash_alg_flags(tfm) & CRYPTO_AHASH_ALG_BLOCK_ONLY; }
inline bool ahash_is_async(crypto_ahash *tfm) { return ahash_alg_flags(tfm) & CRYPTO_ALG_ASYNC; }
inline bool ahash_takes_virt(crypto_ahash *tfm) { return ahash_alg_flags(tfm) & CRYPTO_ALG_REQ_VIRT; }
inline bool ahash_needs_fallback(crypto_ahash *tfm) { return ahash_alg_flags(tfm) & CRYPTO_ALG_NEED_FALLBACK; }
inline unsigned int ahash_nonzero(crypto_ahash *tfm)
{
    return (ahash_alg_flags(tfm) & CRYPTO_AHASH_ALG_FINAL_NONZERO) ? 1 : 0;
}
inline crypto_ahash *crypto_ahash_fb(crypto_ahash *tfm) { return __crypto_ahash_cast(tfm->base.fb); }
inline bool ahash_req_on_stack(ahash_request *req) { return req->base.flags & CRYPTO_TFM_REQ_ON_STACK; }
inline bool ahash_req_virt(ahash_request *req) { return req->base.flags & CRYPTO_AHASH_REQ_VIRT; }
inline crypto_shash **ahash_shash(crypto_ahash *tfm) { return static_cast<crypto_shash **>(crypto_ahash_ctx(tfm)); }

// The length byte of a native block-only request's buffer: the context's last byte, after the
// block-size buffer.
inline u8 *ahash_req_blenp(ahash_request *req)
{
    return static_cast<u8 *>(ahash_request_ctx(req)) + crypto_ahash_reqsize(crypto_ahash_reqtfm(req)) - 1;
}
inline u8 *ahash_req_buf(ahash_request *req)
{
    return ahash_req_blenp(req) - crypto_ahash_blocksize(crypto_ahash_reqtfm(req));
}

shash_desc *prepare_shash_desc(ahash_request *req, crypto_ahash *tfm)
{
    auto *desc = static_cast<shash_desc *>(ahash_request_ctx(req));
    desc->tfm = *ahash_shash(tfm);
    return desc;
}

int ahash_nosetkey(crypto_ahash *, const u8 *, unsigned int) { return -ENOSYS; }
int ahash_default_export_core(ahash_request *, void *) { return -ENOSYS; }
int ahash_default_import_core(ahash_request *, const void *) { return -ENOSYS; }

void ahash_set_needkey(crypto_ahash *tfm, ahash_alg *alg)
{
    if (alg->setkey != ahash_nosetkey && !(alg->halg.base.cra_flags & CRYPTO_ALG_OPTIONAL_KEY))
        crypto_tfm_set_flags(&tfm->base, CRYPTO_TFM_NEED_KEY);
}

// ---- Requests through an shash --------------------------------------------------------------

int shash_ahash_update(ahash_request *req, shash_desc *desc)
{
    crypto_hash_walk walk;
    int nbytes;
    for (nbytes = crypto_hash_walk_first(req, &walk); nbytes > 0; nbytes = crypto_hash_walk_done(&walk, nbytes))
        nbytes = crypto_shash_update(desc, walk.data, unsigned(nbytes));
    return nbytes;
}

int shash_ahash_finup(ahash_request *req, shash_desc *desc)
{
    crypto_hash_walk walk;
    int nbytes = crypto_hash_walk_first(req, &walk);
    if (!nbytes)
        return crypto_shash_final(desc, req->result);
    do {
        nbytes = crypto_hash_walk_last(&walk) ? crypto_shash_finup(desc, walk.data, unsigned(nbytes), req->result)
                                              : crypto_shash_update(desc, walk.data, unsigned(nbytes));
        nbytes = crypto_hash_walk_done(&walk, nbytes);
    } while (nbytes > 0);
    return nbytes;
}

int shash_ahash_digest(ahash_request *req, shash_desc *desc)
{
    unsigned int nbytes = req->nbytes;
    if (ahash_req_virt(req))
        return crypto_shash_digest(desc, req->svirt, nbytes, req->result);
    if (!nbytes)
        return crypto_shash_digest(desc, nullptr, 0, req->result);
    if (nbytes <= req->src->length)
        return crypto_shash_digest(desc, static_cast<const u8 *>(sg_virt(req->src)), nbytes, req->result);
    int err = crypto_shash_init(desc);
    return err ? err : shash_ahash_finup(req, desc);
}

// ---- Completion wrappers ----------------------------------------------------------------------

void ahash_save_req(ahash_request *req, crypto_completion_t cplt)
{
    req->saved_complete = req->base.complete;
    req->saved_data = req->base.data;
    req->base.complete = cplt;
    req->base.data = req;
}

void ahash_restore_req(ahash_request *req)
{
    req->base.complete = req->saved_complete;
    req->base.data = req->saved_data;
}

inline void ahash_request_complete(ahash_request *req, int err) { req->base.complete(req->base.data, err); }

// A request that went asynchronous reports progress (a backlogged request starting) to the
// caller's callback at once; everything else first finishes the step.
inline bool ahash_forward_progress(ahash_request *req, int err)
{
    if (err != -EINPROGRESS)
        return false;
    req->saved_complete(req->saved_data, err);
    return true;
}

inline bool ahash_went_async(int err) { return err == -EINPROGRESS || err == -EBUSY; }

// Puts the buffered bytes in front of the request's source, through its two-entry list; the
// caller's list is kept in the chain link (restored by ahash_restore_src).
void ahash_prepend_buffer(ahash_request *req, unsigned int blen)
{
    sg_init_table(req->sg_head, 2);
    sg_set_buf(req->sg_head, ahash_req_buf(req), blen);
    sg_chain(req->sg_head, 2, req->src);
    if (!req->nbytes)
        sg_mark_end(req->sg_head);
    req->src = req->sg_head;
    req->nbytes += blen;
}

void ahash_restore_src(ahash_request *req, unsigned int blen, unsigned int nonzero)
{
    if (req->src == req->sg_head)
        req->src = sg_chain_ptr(&req->sg_head[1]);
    req->nbytes = req->nbytes + nonzero - blen;
}

// After a block-only update: the caller's request back, and the bytes the algorithm left
// (plus the held-back byte) kept in the buffer.
int ahash_update_finish(ahash_request *req, int err)
{
    crypto_ahash *tfm = crypto_ahash_reqtfm(req);
    unsigned int bs = crypto_ahash_blocksize(tfm), nonzero = ahash_nonzero(tfm);
    u8 *blenp = ahash_req_blenp(req), *buf = ahash_req_buf(req);
    unsigned int blen = *blenp;
    ahash_restore_src(req, blen, nonzero);
    if (err >= 0) {
        unsigned int remain = unsigned(err) + nonzero;
        unsigned int nbytes = req->nbytes;
        if (remain > bs || remain > blen + nbytes) {
            err = -EINVAL; // an algorithm that claims more than it was given
        } else {
            if (remain > nbytes) {
                // Part of the old buffer is still unprocessed: keep its tail before the data.
                memmove(buf, buf + blen - (remain - nbytes), remain - nbytes);
                memcpy_from_sglist(buf + remain - nbytes, req->src, 0, nbytes);
            } else {
                memcpy_from_sglist(buf, req->src, nbytes - remain, remain);
            }
            *blenp = u8(remain);
            err = 0;
        }
    }
    if (err < 0)
        *blenp = 0;
    ahash_restore_req(req);
    return err;
}

void ahash_update_done(void *data, int err)
{
    auto *req = static_cast<ahash_request *>(data);
    if (ahash_forward_progress(req, err))
        return;
    req->base.flags &= ~CRYPTO_TFM_REQ_MAY_SLEEP;
    err = ahash_update_finish(req, err);
    if (ahash_went_async(err))
        return;
    ahash_request_complete(req, err);
}

int ahash_finup_finish(ahash_request *req, int err)
{
    u8 *blenp = ahash_req_blenp(req);
    ahash_restore_src(req, *blenp, 0);
    *blenp = 0;
    ahash_restore_req(req);
    return err;
}

void ahash_finup_done(void *data, int err)
{
    auto *req = static_cast<ahash_request *>(data);
    if (ahash_forward_progress(req, err))
        return;
    req->base.flags &= ~CRYPTO_TFM_REQ_MAY_SLEEP;
    err = ahash_finup_finish(req, err);
    if (ahash_went_async(err))
        return;
    ahash_request_complete(req, err);
}

// finup for an algorithm without one: update, then final.
void ahash_def_finup_done2(void *data, int err)
{
    auto *req = static_cast<ahash_request *>(data);
    if (ahash_forward_progress(req, err))
        return;
    req->base.flags &= ~CRYPTO_TFM_REQ_MAY_SLEEP;
    ahash_restore_req(req);
    ahash_request_complete(req, err);
}

int ahash_def_finup_finish1(ahash_request *req, int err)
{
    if (err >= 0) {
        req->base.complete = ahash_def_finup_done2;
        err = crypto_ahash_alg(crypto_ahash_reqtfm(req))->final(req);
        if (ahash_went_async(err))
            return err;
    }
    ahash_restore_req(req);
    return err;
}

void ahash_def_finup_done1(void *data, int err)
{
    auto *req = static_cast<ahash_request *>(data);
    if (ahash_forward_progress(req, err))
        return;
    req->base.flags &= ~CRYPTO_TFM_REQ_MAY_SLEEP;
    err = ahash_def_finup_finish1(req, err);
    if (ahash_went_async(err))
        return;
    ahash_request_complete(req, err);
}

int ahash_def_finup(ahash_request *req)
{
    ahash_save_req(req, ahash_def_finup_done1);
    int err = crypto_ahash_alg(crypto_ahash_reqtfm(req))->update(req);
    if (ahash_went_async(err))
        return err;
    return ahash_def_finup_finish1(req, err);
}

// ---- Plain addresses through the fallback -------------------------------------------------

enum class fb_op { update, finup, digest };

// Runs op on the handle's fallback with the request moved over to it (the on-stack mark
// cleared meanwhile).  The fallback gets the request's whole exported state and gives back its
// own, so bytes buffered on either side are carried over.
int ahash_fallback(ahash_request *req, fb_op op)
{
    crypto_ahash *tfm = crypto_ahash_reqtfm(req);
    crypto_ahash *fb = crypto_ahash_fb(tfm);
    unsigned int ss = crypto_ahash_statesize(tfm);
    if (ss > HASH_MAX_STATESIZE || !ahash_needs_fallback(tfm) || (ahash_alg_flags(tfm) & CRYPTO_AHASH_ALG_NO_EXPORT_CORE) ||
        crypto_ahash_statesize(fb) != ss)
        return -ENOSYS;
    u8 state[HASH_MAX_STATESIZE];
    int err = 0;
    if (op != fb_op::digest)
        err = crypto_ahash_export(req, state);
    if (err)
        return err;
    u32 on_stack = req->base.flags & CRYPTO_TFM_REQ_ON_STACK;
    req->base.flags &= ~CRYPTO_TFM_REQ_ON_STACK;
    ahash_request_set_tfm(req, fb);
    switch (op) {
    case fb_op::digest:
        err = crypto_ahash_digest(req);
        break;
    case fb_op::finup:
        err = crypto_ahash_import(req, state);
        if (!err)
            err = crypto_ahash_finup(req);
        break;
    case fb_op::update:
        err = crypto_ahash_import(req, state);
        if (!err)
            err = crypto_ahash_update(req);
        if (!err)
            err = crypto_ahash_export(req, state);
        break;
    }
    ahash_request_set_tfm(req, tfm);
    req->base.flags |= on_stack;
    if (!err && op == fb_op::update)
        err = crypto_ahash_import(req, state);
    memzero_explicit(state, ss);
    return err;
}

inline bool ahash_virt_to_fallback(ahash_request *req, crypto_ahash *tfm)
{
    return ahash_req_virt(req) && !ahash_takes_virt(tfm);
}

// ---- The kind -----------------------------------------------------------------------------

void crypto_exit_ahash_using_shash(crypto_tfm *tfm)
{
    crypto_free_shash(*static_cast<crypto_shash **>(crypto_tfm_ctx(tfm)));
}

int crypto_init_ahash_using_shash(crypto_tfm *tfm)
{
    crypto_alg *calg = tfm->__crt_alg;
    crypto_ahash *crt = __crypto_ahash_cast(tfm);
    if (!crypto_mod_get(calg))
        return -EAGAIN;
    void *mem = crypto_create_tfm_node(calg, &crypto_shash_type, NUMA_NO_NODE);
    if (IS_ERR(mem)) {
        crypto_mod_put(calg);
        return int(PTR_ERR(mem));
    }
    auto *shash = __crypto_shash_cast(reinterpret_cast<crypto_tfm *>(static_cast<u8 *>(mem) + crypto_shash_type.tfmsize));
    crt->using_shash = true;
    *ahash_shash(crt) = shash;
    tfm->exit = crypto_exit_ahash_using_shash;
    crypto_tfm_set_flags(tfm, crypto_shash_get_flags(shash) & CRYPTO_TFM_NEED_KEY);
    return 0;
}

void crypto_ahash_exit_tfm(crypto_tfm *tfm)
{
    crypto_ahash *hash = __crypto_ahash_cast(tfm);
    ahash_alg *alg = crypto_ahash_alg(hash);
    if (alg->exit_tfm)
        alg->exit_tfm(hash);
    else if (tfm->__crt_alg->cra_exit)
        tfm->__crt_alg->cra_exit(tfm);
    if (ahash_needs_fallback(hash))
        crypto_free_ahash(crypto_ahash_fb(hash));
}

int crypto_ahash_init_tfm(crypto_tfm *tfm)
{
    crypto_ahash *hash = __crypto_ahash_cast(tfm);
    hash->statesize = __crypto_hash_alg_common(tfm->__crt_alg)->statesize;
    hash->reqsize = tfm->__crt_alg->cra_reqsize;
    if (tfm->__crt_alg->cra_type == &crypto_shash_type)
        return crypto_init_ahash_using_shash(tfm);

    ahash_alg *alg = crypto_ahash_alg(hash);
    crypto_ahash *fb = nullptr;
    if (ahash_needs_fallback(hash)) {
        fb = crypto_alloc_ahash(tfm->__crt_alg->cra_name, CRYPTO_ALG_REQ_VIRT,
                                CRYPTO_ALG_ASYNC | CRYPTO_ALG_REQ_VIRT | CRYPTO_AHASH_ALG_NO_EXPORT_CORE);
        if (IS_ERR(fb))
            return int(PTR_ERR(fb));
        tfm->fb = crypto_ahash_tfm(fb);
    }
    ahash_set_needkey(hash, alg);
    tfm->exit = crypto_ahash_exit_tfm;
    int err = 0;
    if (alg->init_tfm)
        err = alg->init_tfm(hash);
    else if (tfm->__crt_alg->cra_init)
        err = tfm->__crt_alg->cra_init(tfm);
    if (!err && !ahash_is_async(hash) && crypto_ahash_reqsize(hash) > HASH_MAX_REQSIZE) {
        if (alg->exit_tfm)
            alg->exit_tfm(hash);
        else if (tfm->__crt_alg->cra_exit)
            tfm->__crt_alg->cra_exit(tfm);
        err = -EINVAL;
    }
    if (err) {
        if (fb)
            crypto_free_ahash(fb);
        return err;
    }
    // Requests also serve the fallback (plain addresses), so they must fit its context too.
    unsigned int min_reqsize = HASH_MIN_REQSIZE;
    if (fb && crypto_ahash_reqsize(fb) > min_reqsize)
        min_reqsize = crypto_ahash_reqsize(fb);
    if (hash->reqsize < min_reqsize)
        hash->reqsize = min_reqsize;
    return 0;
}

unsigned int crypto_ahash_extsize(crypto_alg *alg)
{
    if (alg->cra_type == &crypto_shash_type)
        return sizeof(crypto_shash *);
    return crypto_alg_extsize(alg);
}

void crypto_ahash_free_instance(crypto_instance *inst)
{
    ahash_instance *ahash = container_of(inst, ahash_instance, s.base);
    ahash->free(ahash);
}

void crypto_ahash_show(seq_file *m, crypto_alg *alg)
{
    seq_printf(m, "type         : ahash\n");
    seq_printf(m, "async        : %s\n", (alg->cra_flags & CRYPTO_ALG_ASYNC) ? "yes" : "no");
    seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
    seq_printf(m, "digestsize   : %u\n", __crypto_hash_alg_common(alg)->digestsize);
}

int ahash_prepare_alg(ahash_alg *alg)
{
    crypto_alg *base = &alg->halg.base;
    if (!alg->halg.statesize)
        return -EINVAL;
    if (base->cra_reqsize && base->cra_reqsize < alg->halg.statesize)
        return -EINVAL;
    if (!(base->cra_flags & CRYPTO_ALG_ASYNC) && base->cra_reqsize > HASH_MAX_REQSIZE)
        return -EINVAL;
    if ((base->cra_flags & CRYPTO_ALG_NEED_FALLBACK) && (base->cra_flags & CRYPTO_ALG_NO_FALLBACK))
        return -EINVAL;
    if (!alg->init || !alg->update || !alg->digest || (!alg->final && !alg->finup))
        return -EINVAL;
    if ((alg->export_state != nullptr) != (alg->import_state != nullptr))
        return -EINVAL;
    bool block_only = base->cra_flags & CRYPTO_AHASH_ALG_BLOCK_ONLY;
    // The buffered bytes are put in front of a scatterlist, never of plain memory.
    if (block_only && ((base->cra_flags & CRYPTO_ALG_REQ_VIRT) || !alg->finup))
        return -EINVAL;
    int err = hash_prepare_alg(&alg->halg);
    if (err)
        return err;
    base->cra_type = &crypto_ahash_type;
    base->cra_flags |= CRYPTO_ALG_TYPE_AHASH;
    if (!(base->cra_flags & CRYPTO_ALG_NO_FALLBACK) &&
        ((base->cra_flags & CRYPTO_ALG_ASYNC) || !(base->cra_flags & CRYPTO_ALG_REQ_VIRT)))
        base->cra_flags |= CRYPTO_ALG_NEED_FALLBACK;
    if (!alg->setkey)
        alg->setkey = ahash_nosetkey;
    if (block_only) {
        base->cra_reqsize += base->cra_blocksize + 1;
        alg->halg.statesize += base->cra_blocksize + 1;
        alg->export_core = alg->export_state;
        alg->import_core = alg->import_state;
    }
    if (!alg->export_core || !alg->import_core) {
        alg->export_core = ahash_default_export_core;
        alg->import_core = ahash_default_import_core;
        base->cra_flags |= CRYPTO_AHASH_ALG_NO_EXPORT_CORE;
    }
    return 0;
}

} // namespace

constinit const crypto_type crypto_ahash_type = {
    .ctxsize = nullptr,
    .extsize = crypto_ahash_extsize,
    .init_tfm = crypto_ahash_init_tfm,
    .show = crypto_ahash_show,
    .report = nullptr,
    .free = crypto_ahash_free_instance,
    .destroy = nullptr,
    .type = CRYPTO_ALG_TYPE_AHASH,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_AHASH_MASK,
    .tfmsize = offsetof(crypto_ahash, base),
    .algsize = offsetof(ahash_alg, halg.base),
};

crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask)
{
    return static_cast<crypto_ahash *>(crypto_alloc_tfm_node(alg_name, &crypto_ahash_type, type, mask, NUMA_NO_NODE));
}

int crypto_has_ahash(const char *alg_name, u32 type, u32 mask)
{
    return crypto_type_has_alg(alg_name, &crypto_ahash_type, type, mask);
}

int crypto_grab_ahash(crypto_spawn *spawn, crypto_instance *inst, const char *name, u32 type, u32 mask)
{
    spawn->frontend = &crypto_ahash_type;
    return crypto_grab_spawn(spawn, inst, name, type, mask);
}

int crypto_register_ahash(ahash_alg *alg)
{
    int err = ahash_prepare_alg(alg);
    if (err)
        return err;
    return crypto_register_alg(&alg->halg.base);
}

void crypto_unregister_ahash(ahash_alg *alg) { crypto_unregister_alg(&alg->halg.base); }

int crypto_register_ahashes(ahash_alg *algs, int count)
{
    for (int i = 0; i < count; i++) {
        int err = crypto_register_ahash(&algs[i]);
        if (err) {
            while (--i >= 0)
                crypto_unregister_ahash(&algs[i]);
            return err;
        }
    }
    return 0;
}

void crypto_unregister_ahashes(ahash_alg *algs, int count)
{
    for (int i = count - 1; i >= 0; --i)
        crypto_unregister_ahash(&algs[i]);
}

int ahash_register_instance(crypto_template *tmpl, ahash_instance *inst)
{
    if (WARN_ON(!inst->free))
        return -EINVAL;
    int err = ahash_prepare_alg(&inst->alg);
    if (err)
        return err;
    return crypto_register_instance(tmpl, ahash_crypto_instance(inst));
}

void ahash_free_singlespawn_instance(ahash_instance *inst)
{
    crypto_drop_spawn(static_cast<crypto_spawn *>(ahash_instance_ctx(inst)));
    kfree(inst);
}

bool crypto_hash_alg_has_setkey(hash_alg_common *halg)
{
    crypto_alg *alg = &halg->base;
    if (alg->cra_type == &crypto_shash_type)
        return crypto_shash_alg_has_setkey(__crypto_shash_alg(alg));
    return container_of(halg, ahash_alg, halg)->setkey != ahash_nosetkey;
}

// ---- Requests -----------------------------------------------------------------------------

ahash_request *ahash_request_alloc(crypto_ahash *tfm, gfp_t gfp)
{
    auto *req = static_cast<ahash_request *>(kzalloc(sizeof(ahash_request) + crypto_ahash_reqsize(tfm), gfp));
    if (req)
        ahash_request_set_tfm(req, tfm);
    return req;
}

void ahash_request_free(ahash_request *req)
{
    if (!req)
        return;
    if (ahash_req_on_stack(req)) {
        memzero_explicit(req, sizeof(*req) + crypto_ahash_reqsize(crypto_ahash_reqtfm(req)));
        return;
    }
    kfree_sensitive(req);
}

int crypto_ahash_setkey(crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
    if (tfm->using_shash) {
        crypto_shash *shash = *ahash_shash(tfm);
        int err = crypto_shash_setkey(shash, key, keylen);
        crypto_tfm_clear_flags(&tfm->base, CRYPTO_TFM_NEED_KEY);
        crypto_tfm_set_flags(&tfm->base, crypto_shash_get_flags(shash) & CRYPTO_TFM_NEED_KEY);
        return err;
    }
    ahash_alg *alg = crypto_ahash_alg(tfm);
    int err = alg->setkey(tfm, key, keylen);
    if (!err && ahash_needs_fallback(tfm))
        err = crypto_ahash_setkey(crypto_ahash_fb(tfm), key, keylen);
    if (unlikely(err)) {
        ahash_set_needkey(tfm, alg);
        return err;
    }
    crypto_tfm_clear_flags(&tfm->base, CRYPTO_TFM_NEED_KEY);
    return 0;
}

int crypto_ahash_init(ahash_request *req)
{
    crypto_ahash *tfm = crypto_ahash_reqtfm(req);
    if (tfm->using_shash)
        return crypto_shash_init(prepare_shash_desc(req, tfm));
    if (crypto_ahash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
        return -ENOKEY;
    if (ahash_req_on_stack(req) && ahash_is_async(tfm))
        return -EAGAIN;
    if (ahash_block_only(tfm))
        *ahash_req_blenp(req) = 0;
    return crypto_ahash_alg(tfm)->init(req);
}

int crypto_ahash_update(ahash_request *req)
{
    crypto_ahash *tfm = crypto_ahash_reqtfm(req);
    if (tfm->using_shash)
        return shash_ahash_update(req, prepare_shash_desc(req, tfm));
    if (ahash_req_on_stack(req) && ahash_is_async(tfm))
        return -EAGAIN;
    if (ahash_virt_to_fallback(req, tfm))
        return ahash_fallback(req, fb_op::update);
    ahash_alg *alg = crypto_ahash_alg(tfm);
    if (!ahash_block_only(tfm))
        return alg->update(req);

    unsigned int bs = crypto_ahash_blocksize(tfm), nonzero = ahash_nonzero(tfm);
    u8 *blenp = ahash_req_blenp(req);
    unsigned int blen = *blenp;
    if (blen + req->nbytes < bs + nonzero) {
        memcpy_from_sglist(ahash_req_buf(req) + blen, req->src, 0, req->nbytes);
        *blenp = u8(blen + req->nbytes);
        return 0;
    }
    if (blen)
        ahash_prepend_buffer(req, blen);
    req->nbytes -= nonzero;
    ahash_save_req(req, ahash_update_done);
    int err = alg->update(req);
    if (ahash_went_async(err))
        return err;
    return ahash_update_finish(req, err);
}

int crypto_ahash_finup(ahash_request *req)
{
    crypto_ahash *tfm = crypto_ahash_reqtfm(req);
    if (tfm->using_shash)
        return shash_ahash_finup(req, prepare_shash_desc(req, tfm));
    if (ahash_req_on_stack(req) && ahash_is_async(tfm))
        return -EAGAIN;
    if (ahash_virt_to_fallback(req, tfm))
        return ahash_fallback(req, fb_op::finup);
    ahash_alg *alg = crypto_ahash_alg(tfm);
    if (!alg->finup)
        return ahash_def_finup(req);
    if (!ahash_block_only(tfm))
        return alg->finup(req);
    unsigned int blen = *ahash_req_blenp(req);
    if (blen)
        ahash_prepend_buffer(req, blen);
    ahash_save_req(req, ahash_finup_done);
    int err = alg->finup(req);
    if (ahash_went_async(err))
        return err;
    return ahash_finup_finish(req, err);
}

int crypto_ahash_digest(ahash_request *req)
{
    crypto_ahash *tfm = crypto_ahash_reqtfm(req);
    if (tfm->using_shash)
        return shash_ahash_digest(req, prepare_shash_desc(req, tfm));
    if (crypto_ahash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
        return -ENOKEY;
    if (ahash_req_on_stack(req) && ahash_is_async(tfm))
        return -EAGAIN;
    if (ahash_virt_to_fallback(req, tfm))
        return ahash_fallback(req, fb_op::digest);
    return crypto_ahash_alg(tfm)->digest(req);
}

int crypto_ahash_export_core(ahash_request *req, void *out)
{
    crypto_ahash *tfm = crypto_ahash_reqtfm(req);
    if (tfm->using_shash)
        return crypto_shash_export_core(prepare_shash_desc(req, tfm), out);
    return crypto_ahash_alg(tfm)->export_core(req, out);
}

int crypto_ahash_export(ahash_request *req, void *out)
{
    crypto_ahash *tfm = crypto_ahash_reqtfm(req);
    if (tfm->using_shash)
        return crypto_shash_export(prepare_shash_desc(req, tfm), out);
    ahash_alg *alg = crypto_ahash_alg(tfm);
    if (!alg->export_state)
        return -ENOSYS;
    if (ahash_block_only(tfm)) {
        unsigned int plen = crypto_ahash_blocksize(tfm) + 1;
        memcpy(static_cast<u8 *>(out) + crypto_ahash_statesize(tfm) - plen, ahash_req_buf(req), plen);
    }
    return alg->export_state(req, out);
}

int crypto_ahash_import_core(ahash_request *req, const void *in)
{
    crypto_ahash *tfm = crypto_ahash_reqtfm(req);
    if (tfm->using_shash)
        return crypto_shash_import_core(prepare_shash_desc(req, tfm), in);
    if (crypto_ahash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
        return -ENOKEY;
    if (ahash_block_only(tfm))
        *ahash_req_blenp(req) = 0;
    return crypto_ahash_alg(tfm)->import_core(req, in);
}

int crypto_ahash_import(ahash_request *req, const void *in)
{
    crypto_ahash *tfm = crypto_ahash_reqtfm(req);
    if (tfm->using_shash)
        return crypto_shash_import(prepare_shash_desc(req, tfm), in);
    if (crypto_ahash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
        return -ENOKEY;
    ahash_alg *alg = crypto_ahash_alg(tfm);
    if (!alg->import_state)
        return -ENOSYS;
    unsigned int bs = crypto_ahash_blocksize(tfm);
    const u8 *tail = static_cast<const u8 *>(in) + crypto_ahash_statesize(tfm) - bs - 1;
    if (ahash_block_only(tfm)) {
        if (tail[bs] > bs)
            return -EOVERFLOW;
        *ahash_req_blenp(req) = 0;
    }
    int err = alg->import_state(req, in);
    if (!err && ahash_block_only(tfm))
        memcpy(ahash_req_buf(req), tail, bs + 1);
    return err;
}

int crypto_hash_digest(crypto_ahash *tfm, const u8 *data, unsigned int len, u8 *out)
{
    crypto_ahash *fb = crypto_ahash_fb(tfm);
    // An asynchronous transform cannot take a request on the stack.
    if (!fb->using_shash && ahash_is_async(fb))
        return -EAGAIN;
    alignas(CRYPTO_MINALIGN) u8 mem[sizeof(ahash_request) + HASH_MAX_REQSIZE];
    auto *req = reinterpret_cast<ahash_request *>(mem);
    memset(req, 0, sizeof(*req));
    ahash_request_set_tfm(req, fb);
    req->base.flags = CRYPTO_AHASH_REQ_VIRT | CRYPTO_TFM_REQ_ON_STACK;
    ahash_request_set_virt(req, data, out, len);
    int err = crypto_ahash_digest(req);
    ahash_request_free(req);
    return err;
}

crypto_ahash *crypto_clone_ahash(crypto_ahash *hash)
{
    crypto_tfm *tfm = crypto_ahash_tfm(hash);
    hash_alg_common *halg = __crypto_hash_alg_common(tfm->__crt_alg);
    if (!crypto_hash_alg_has_setkey(halg)) {
        if (!refcount_inc_not_zero(&tfm->refcnt))
            return ERR_PTR<crypto_ahash>(-EOVERFLOW);
        return hash;
    }
    auto *nhash = static_cast<crypto_ahash *>(crypto_clone_tfm(&crypto_ahash_type, tfm));
    if (IS_ERR(nhash))
        return nhash;
    nhash->reqsize = hash->reqsize;
    nhash->statesize = hash->statesize;
    crypto_tfm *ntfm = crypto_ahash_tfm(nhash);
    int err;
    if (hash->using_shash) {
        crypto_shash *nshash = crypto_clone_shash(*ahash_shash(hash));
        if (IS_ERR(nshash)) {
            err = int(PTR_ERR(nshash));
            goto out_free;
        }
        nhash->using_shash = true;
        *ahash_shash(nhash) = nshash;
        ntfm->exit = crypto_exit_ahash_using_shash;
        return nhash;
    }
    if (ahash_needs_fallback(hash)) {
        crypto_ahash *fb = crypto_clone_ahash(crypto_ahash_fb(hash));
        if (IS_ERR(fb)) {
            err = int(PTR_ERR(fb));
            goto out_free;
        }
        ntfm->fb = crypto_ahash_tfm(fb);
    }
    err = -ENOSYS;
    if (crypto_ahash_alg(hash)->clone_tfm)
        err = crypto_ahash_alg(hash)->clone_tfm(nhash, hash);
    if (err)
        goto out_free_fb;
    ntfm->exit = crypto_ahash_exit_tfm;
    return nhash;

out_free_fb:
    if (ntfm->fb != ntfm)
        crypto_free_ahash(crypto_ahash_fb(nhash));
out_free:
    // Never initialised: no exit runs.
    crypto_mod_put(tfm->__crt_alg);
    kfree_sensitive(nhash);
    return ERR_PTR<crypto_ahash>(err);
}

// ---- The source walk --------------------------------------------------------------------------

namespace {

int hash_walk_next(crypto_hash_walk *walk)
{
    unsigned int nbytes = min(walk->entrylen, unsigned(PAGE_SIZE) - walk->offset);
    walk->data = static_cast<const u8 *>(page_address(walk->pg)) + walk->offset;
    walk->entrylen -= nbytes;
    return int(nbytes);
}

int hash_walk_new_entry(crypto_hash_walk *walk)
{
    scatterlist *sg = walk->sg;
    // Entries with nothing in them are passed over.
    while (!sg->length) {
        sg = sg_next(sg);
        if (WARN_ON_ONCE(!sg))
            return 0;
    }
    walk->sg = sg;
    walk->offset = sg->pg_offset & (PAGE_SIZE - 1);
    walk->pg = sg_page(sg) + (sg->pg_offset >> PAGE_SHIFT);
    walk->entrylen = min(sg->length, walk->total);
    walk->total -= walk->entrylen;
    return hash_walk_next(walk);
}

} // namespace

int crypto_hash_walk_first(ahash_request *req, crypto_hash_walk *walk)
{
    walk->total = req->nbytes;
    walk->entrylen = 0;
    walk->flags = req->base.flags;
    if (!walk->total)
        return 0;
    if (ahash_req_virt(req)) {
        walk->data = req->svirt;
        walk->total = 0;
        return int(req->nbytes);
    }
    walk->sg = req->src;
    return hash_walk_new_entry(walk);
}

int crypto_hash_walk_done(crypto_hash_walk *walk, int err)
{
    if (err)
        return err;
    if (walk->flags & CRYPTO_AHASH_REQ_VIRT)
        return 0;
    if (walk->entrylen) {
        // The entry goes on in the next page.
        walk->offset = 0;
        walk->pg++;
        return hash_walk_next(walk);
    }
    if (!walk->total)
        return 0;
    walk->sg = sg_next(walk->sg);
    if (WARN_ON_ONCE(!walk->sg))
        return 0;
    return hash_walk_new_entry(walk);
}

} // namespace vorel
