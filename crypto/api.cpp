// The crypto registry's lookups and transform handles.  One list holds every algorithm (newest
// first) under one read-write semaphore.  A lookup picks the best live match; when none exists
// it requests modules, then puts a larval in the list and asks the notifier chain (the crypto
// manager) to build the name, waiting on the larval for the result.  Handles are one zeroed
// allocation: the kind's handle, the crypto_tfm, the algorithm's context.
#include <vorel/bug.h>
#include <vorel/crypto/utils.h>
#include <vorel/memblock.h>
#include <vorel/module.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/task.h>

#include "internal.h"

namespace vorel {

constinit LIST_HEAD(crypto_alg_list);
constinit DECLARE_RWSEM(crypto_alg_sem);
constinit BLOCKING_NOTIFIER_HEAD(crypto_chain);

namespace {

crypto_alg *crypto_larval_wait(crypto_alg *alg, u32 type, u32 mask);

void crypto_larval_destroy(crypto_alg *alg)
{
    auto *larval = container_of(alg, crypto_larval, alg);
    BUG_ON(!crypto_is_larval(alg));
    if (!IS_ERR_OR_NULL(larval->adult))
        crypto_mod_put(larval->adult);
    kfree(larval);
}

// The best match in the list (the caller holds the lock): an exact driver-name match at once,
// else the loose (generic-name) match of the highest priority, the newest among equals.
crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
    crypto_alg *alg = nullptr;
    int best = -2;
    for (crypto_alg *q : list_entries(&crypto_alg_list, &crypto_alg::cra_list)) {
        if (crypto_is_moribund(q))
            continue;
        if ((q->cra_flags ^ type) & mask)
            continue;
        bool exact = !strcmp(q->cra_driver_name, name);
        bool fuzzy = !strcmp(q->cra_name, name);
        if (!exact && !(fuzzy && q->cra_priority > best))
            continue;
        if (unlikely(!crypto_mod_get(q)))
            continue;
        best = q->cra_priority;
        if (alg)
            crypto_mod_put(alg);
        alg = q;
        if (exact)
            break;
    }
    return alg;
}

// The lookup with the test rule: untested algorithms are passed over unless the caller asks
// about the tested bit itself; one that exists but is untested gives -ELIBBAD.  Restricted
// algorithms go only to callers naming the restricted bit.
crypto_alg *crypto_alg_lookup_locked(const char *name, u32 type, u32 mask)
{
    u32 test = 0;
    if (!((type | mask) & CRYPTO_ALG_TESTED))
        test |= CRYPTO_ALG_TESTED;
    u32 restricted = (type | mask) & CRYPTO_ALG_RESTRICTED;
    type &= ~CRYPTO_ALG_RESTRICTED;
    mask &= ~CRYPTO_ALG_RESTRICTED;
    crypto_alg *alg = __crypto_alg_lookup(name, (type | test) & ~restricted, (mask | test) & ~restricted);
    if (alg) {
        if (!restricted && !crypto_is_larval(alg) && (alg->cra_flags & CRYPTO_ALG_RESTRICTED)) {
            crypto_mod_put(alg);
            alg = ERR_PTR<crypto_alg>(-ENOENT);
        }
    } else if (test) {
        alg = __crypto_alg_lookup(name, type, mask);
        if (alg && !crypto_is_larval(alg)) {
            // The algorithm registered but failed its test.
            crypto_mod_put(alg);
            alg = ERR_PTR<crypto_alg>(-ELIBBAD);
        }
    }
    return alg;
}

crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
    down_read(&crypto_alg_sem);
    crypto_alg *alg = crypto_alg_lookup_locked(name, type, mask);
    up_read(&crypto_alg_sem);
    return alg;
}

// Puts a new larval for name at the head of the list unless something matching appeared
// meanwhile, which is used instead (the new larval freed; a larval found is waited for).  A
// larval returned is always the new one, with one reference for the list and one for the
// caller.
crypto_alg *crypto_larval_add(const char *name, u32 type, u32 mask)
{
    crypto_larval *larval = crypto_larval_alloc(name, type, mask);
    if (IS_ERR(larval))
        return ERR_CAST<crypto_alg>(larval);
    refcount_set(&larval->alg.cra_refcnt, 2);
    down_write(&crypto_alg_sem);
    crypto_alg *alg = __crypto_alg_lookup(name, type, mask);
    if (!alg) {
        alg = &larval->alg;
        list_add(&alg->cra_list, &crypto_alg_list);
    }
    up_write(&crypto_alg_sem);
    if (alg != &larval->alg) {
        kfree(larval);
        if (crypto_is_larval(alg))
            alg = crypto_larval_wait(alg, type, mask);
    }
    return alg;
}

// Waits (killably, at most 60 seconds) for the larval the caller holds a reference on, and
// turns its outcome into the algorithm to use; the larval's reference goes in every case.
crypto_alg *crypto_larval_wait(crypto_alg *alg, u32 type, u32 mask)
{
    for (;;) {
        auto *larval = container_of(alg, crypto_larval, alg);
        long time_left = wait_for_completion_killable_timeout(&larval->completion, CRYPTO_LARVAL_WAIT);
        crypto_alg *adult = larval->adult;
        crypto_alg *result;
        if (time_left < 0) {
            result = ERR_PTR<crypto_alg>(-EINTR);
        } else if (!time_left) {
            result = ERR_PTR<crypto_alg>(-ETIMEDOUT);
        } else if (!adult) {
            result = crypto_alg_lookup(larval->alg.cra_name, type, mask);
            if (!result)
                result = ERR_PTR<crypto_alg>(-EAGAIN);
        } else if (IS_ERR(adult)) {
            result = adult;
            if (PTR_ERR(adult) == -EEXIST) {
                result = crypto_alg_lookup(larval->alg.cra_name, type, mask);
                if (!result)
                    result = ERR_PTR<crypto_alg>(-EEXIST);
            }
        } else if ((adult->cra_flags & CRYPTO_ALG_RESTRICTED) || !crypto_mod_get(adult)) {
            result = ERR_PTR<crypto_alg>(-EAGAIN);
        } else {
            result = adult;
        }
        crypto_mod_put(&larval->alg);
        if (IS_ERR_OR_NULL(result) || !crypto_is_larval(result))
            return result;
        alg = result;
    }
}

} // namespace

// ---- References ---------------------------------------------------------------------------

crypto_alg *crypto_mod_get(crypto_alg *alg)
{
    if (!try_module_get(alg->cra_module))
        return nullptr;
    return crypto_alg_get(alg);
}

void crypto_mod_put(crypto_alg *alg)
{
    module *mod = alg->cra_module;
    crypto_alg_put(alg);
    module_put(mod);
}

void crypto_destroy_alg(crypto_alg *alg)
{
    if (alg->cra_type && alg->cra_type->destroy)
        alg->cra_type->destroy(alg);
    if (alg->cra_destroy)
        alg->cra_destroy(alg);
}

void crypto_shoot_alg(crypto_alg *alg)
{
    down_write(&crypto_alg_sem);
    alg->cra_flags |= CRYPTO_ALG_DYING;
    up_write(&crypto_alg_sem);
}

// ---- Larvals ------------------------------------------------------------------------------

crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask)
{
    auto *larval = static_cast<crypto_larval *>(kzalloc(sizeof(crypto_larval), GFP_KERNEL));
    if (!larval)
        return ERR_PTR<crypto_larval>(-ENOMEM);
    // A kind bit the mask does not care about is not part of what the larval stands for.
    if (mask)
        type &= ~(CRYPTO_ALG_TYPE_MASK & ~mask);
    larval->mask = mask;
    larval->alg.cra_flags = CRYPTO_ALG_LARVAL | type;
    larval->alg.cra_priority = -1;
    larval->alg.cra_destroy = crypto_larval_destroy;
    strscpy(larval->alg.cra_name, name);
    init_completion(&larval->completion);
    return larval;
}

void crypto_larval_kill(crypto_larval *larval)
{
    down_write(&crypto_alg_sem);
    bool listed = crypto_alg_listed(&larval->alg);
    if (listed)
        list_del_init(&larval->alg.cra_list);
    up_write(&crypto_alg_sem);
    if (listed) {
        complete_all(&larval->completion);
        crypto_alg_put(&larval->alg);
    }
}

bool crypto_alg_listed(crypto_alg *alg)
{
    for (crypto_alg *q : list_entries(&crypto_alg_list, &crypto_alg::cra_list))
        if (q == alg)
            return true;
    return false;
}

// ---- Notifications ----------------------------------------------------------------------------

void crypto_notify(unsigned long val, void *v) { blocking_notifier_call_chain(&crypto_chain, val, v); }

int crypto_probing_notify(unsigned long val, void *v)
{
    int ok = blocking_notifier_call_chain(&crypto_chain, val, v);
    if (ok == notifier_done) {
        // Nobody listens yet: the crypto manager may be a module.
        request_module("cryptomgr");
        ok = blocking_notifier_call_chain(&crypto_chain, val, v);
    }
    return ok;
}

// ---- Lookup -------------------------------------------------------------------------------

crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask)
{
    // Internal algorithms stay hidden from callers that do not ask about them.
    if (!((type | mask) & CRYPTO_ALG_INTERNAL))
        mask |= CRYPTO_ALG_INTERNAL;
    if (!name)
        return ERR_PTR<crypto_alg>(-ENOENT);
    type &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);
    mask &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);

    crypto_alg *alg = crypto_alg_lookup(name, type, mask);
    if (!alg && !(mask & CRYPTO_NOLOAD)) {
        request_module("crypto-%s", name);
        if (!((type ^ CRYPTO_ALG_NEED_FALLBACK) & mask & CRYPTO_ALG_NEED_FALLBACK))
            request_module("crypto-%s-all", name);
        alg = crypto_alg_lookup(name, type, mask);
    }
    if (!IS_ERR_OR_NULL(alg) && crypto_is_larval(alg))
        return crypto_larval_wait(alg, type, mask);
    if (alg)
        return alg;
    if (mask & CRYPTO_ALG_TESTED)
        return ERR_PTR<crypto_alg>(-ENOENT);

    alg = crypto_larval_add(name, type, mask);
    if (IS_ERR(alg) || !crypto_is_larval(alg))
        return alg;
    auto *larval = container_of(alg, crypto_larval, alg);
    // A caller that forbids module requests does not have the manager's module requested.
    int ok = (mask & CRYPTO_NOLOAD) ? blocking_notifier_call_chain(&crypto_chain, CRYPTO_MSG_ALG_REQUEST, larval)
                                    : crypto_probing_notify(CRYPTO_MSG_ALG_REQUEST, larval);
    if (ok == notifier_stop) {
        alg = crypto_larval_wait(&larval->alg, type, mask);
    } else {
        crypto_mod_put(&larval->alg);
        alg = ERR_PTR<crypto_alg>(-ENOENT);
    }
    crypto_larval_kill(larval);
    return alg;
}

crypto_alg *crypto_find_alg(const char *alg_name, const crypto_type *frontend, u32 type, u32 mask)
{
    if (frontend) {
        type &= frontend->maskclear;
        mask &= frontend->maskclear;
        type |= frontend->type;
        mask |= frontend->maskset;
    }
    return crypto_alg_mod_lookup(alg_name, type, mask);
}

int crypto_has_alg(const char *name, u32 type, u32 mask)
{
    crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg))
        return 0;
    crypto_mod_put(alg);
    return 1;
}

int crypto_type_has_alg(const char *name, const crypto_type *frontend, u32 type, u32 mask)
{
    crypto_alg *alg = crypto_find_alg(name, frontend, type, mask);
    if (IS_ERR(alg))
        return 0;
    crypto_mod_put(alg);
    return 1;
}

// ---- Handles ----------------------------------------------------------------------------------

namespace {

// The kind's exit callback of a handle whose creation failed or that is being torn down.
void crypto_exit_ops(crypto_tfm *tfm)
{
    if (tfm->__crt_alg->cra_type && tfm->exit)
        tfm->exit(tfm);
}

// The memory of a kind-typed handle on alg: the kind's handle, the crypto_tfm, the context.
void *crypto_alloc_tfmmem(crypto_alg *alg, const crypto_type *frontend, int node, gfp_t gfp)
{
    unsigned int tfmsize = frontend->tfmsize;
    size_t total = tfmsize + sizeof(crypto_tfm) + frontend->extsize(alg);
    auto *mem = static_cast<u8 *>(__kmalloc_node_noprof(total, gfp | __GFP_ZERO, node));
    if (!mem)
        return ERR_PTR(-ENOMEM);
    auto *tfm = reinterpret_cast<crypto_tfm *>(mem + tfmsize);
    tfm->__crt_alg = alg;
    tfm->node = node;
    refcount_set(&tfm->refcnt, 1);
    return mem;
}

} // namespace

unsigned int crypto_alg_extsize(crypto_alg *alg)
{
    return alg->cra_ctxsize + (alg->cra_alignmask & ~(CRYPTO_MINALIGN - 1));
}

unsigned int crypto_ctxsize(crypto_alg *alg, u32 type, u32 mask)
{
    unsigned int len = alg->cra_alignmask & ~(CRYPTO_MINALIGN - 1);
    if (alg->cra_type)
        return len + alg->cra_type->ctxsize(alg, type, mask);
    // Only single-block ciphers have no kind.
    BUG_ON((alg->cra_flags & CRYPTO_ALG_TYPE_MASK) != CRYPTO_ALG_TYPE_CIPHER);
    return len + alg->cra_ctxsize;
}

crypto_tfm *__crypto_alloc_tfmgfp(crypto_alg *alg, u32 type, u32 mask, gfp_t gfp)
{
    // A kind without an untyped form (its handles come only from crypto_create_tfm_node).
    if (alg->cra_type && !alg->cra_type->ctxsize)
        return ERR_PTR<crypto_tfm>(-EINVAL);
    size_t tfm_size = sizeof(crypto_tfm) + crypto_ctxsize(alg, type, mask);
    auto *tfm = static_cast<crypto_tfm *>(kzalloc(tfm_size, gfp));
    if (!tfm)
        return ERR_PTR<crypto_tfm>(-ENOMEM);
    tfm->__crt_alg = alg;
    tfm->fb = tfm;
    tfm->node = NUMA_NO_NODE;
    refcount_set(&tfm->refcnt, 1);
    if (!tfm->exit && alg->cra_init) {
        int err = alg->cra_init(tfm);
        if (err) {
            crypto_exit_ops(tfm);
            if (err == -EAGAIN)
                crypto_shoot_alg(alg);
            kfree(tfm);
            return ERR_PTR<crypto_tfm>(err);
        }
    }
    return tfm;
}

crypto_tfm *__crypto_alloc_tfm(crypto_alg *alg, u32 type, u32 mask)
{
    return __crypto_alloc_tfmgfp(alg, type, mask, GFP_KERNEL);
}

crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask)
{
    for (;;) {
        crypto_alg *alg = crypto_alg_mod_lookup(alg_name, type, mask);
        int err;
        if (IS_ERR(alg)) {
            err = int(PTR_ERR(alg));
        } else {
            crypto_tfm *tfm = __crypto_alloc_tfm(alg, type, mask);
            if (!IS_ERR(tfm))
                return tfm;
            crypto_mod_put(alg);
            err = int(PTR_ERR(tfm));
        }
        if (err != -EAGAIN)
            return ERR_PTR<crypto_tfm>(err);
        if (fatal_signal_pending(current))
            return ERR_PTR<crypto_tfm>(-EINTR);
    }
}

void *crypto_create_tfm_node(crypto_alg *alg, const crypto_type *frontend, int node)
{
    void *mem = crypto_alloc_tfmmem(alg, frontend, node, GFP_KERNEL);
    if (IS_ERR(mem))
        return mem;
    auto *tfm = reinterpret_cast<crypto_tfm *>(static_cast<u8 *>(mem) + frontend->tfmsize);
    tfm->fb = tfm;
    int err = frontend->init_tfm(tfm);
    if (!err && !tfm->exit && alg->cra_init) {
        err = alg->cra_init(tfm);
        if (err)
            crypto_exit_ops(tfm);
    }
    if (err) {
        if (err == -EAGAIN)
            crypto_shoot_alg(alg);
        kfree(mem);
        return ERR_PTR(err);
    }
    return mem;
}

void *crypto_alloc_tfm_node(const char *alg_name, const crypto_type *frontend, u32 type, u32 mask, int node)
{
    for (;;) {
        crypto_alg *alg = crypto_find_alg(alg_name, frontend, type, mask);
        int err;
        if (IS_ERR(alg)) {
            err = int(PTR_ERR(alg));
        } else {
            void *tfm = crypto_create_tfm_node(alg, frontend, node);
            if (!IS_ERR(tfm))
                return tfm;
            crypto_mod_put(alg);
            err = int(PTR_ERR(tfm));
        }
        if (err != -EAGAIN)
            return ERR_PTR(err);
        if (fatal_signal_pending(current))
            return ERR_PTR(-EINTR);
    }
}

void crypto_destroy_tfm(void *mem, crypto_tfm *tfm)
{
    if (IS_ERR_OR_NULL(mem))
        return;
    if (!refcount_dec_and_test(&tfm->refcnt))
        return;
    crypto_alg *alg = tfm->__crt_alg;
    if (!tfm->exit && alg->cra_exit)
        alg->cra_exit(tfm);
    crypto_exit_ops(tfm);
    crypto_mod_put(alg);
    kfree_sensitive(mem);
}

void *crypto_clone_tfm(const crypto_type *frontend, crypto_tfm *otfm)
{
    crypto_alg *alg = otfm->__crt_alg;
    if (!crypto_mod_get(alg))
        return ERR_PTR(-ESTALE);
    void *mem = crypto_alloc_tfmmem(alg, frontend, otfm->node, GFP_ATOMIC);
    if (IS_ERR(mem)) {
        crypto_mod_put(alg);
        return mem;
    }
    auto *tfm = reinterpret_cast<crypto_tfm *>(static_cast<u8 *>(mem) + frontend->tfmsize);
    tfm->crt_flags = otfm->crt_flags;
    tfm->fb = tfm;
    return mem;
}

// ---- Requests -----------------------------------------------------------------------------

void crypto_req_done(void *data, int err)
{
    auto *wait = static_cast<crypto_wait *>(data);
    if (err == -EINPROGRESS)
        return;
    wait->err = err;
    complete(&wait->completion);
}

crypto_async_request *crypto_request_clone(crypto_async_request *req, size_t total, gfp_t gfp)
{
    if (!(req->flags & CRYPTO_TFM_REQ_ON_STACK))
        return req;
    auto *nreq = static_cast<crypto_async_request *>(kmemdup(req, total, gfp));
    if (!nreq) {
        req->tfm = req->tfm->fb;
        return req;
    }
    nreq->flags &= ~CRYPTO_TFM_REQ_ON_STACK;
    return nreq;
}

} // namespace vorel
