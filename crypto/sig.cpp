// The signature kind: registration with its default slots, instances and handles.  A signature
// handle is the transform itself.
#include <vorel/bug.h>
#include <vorel/crypto/akcipher.h>
#include <vorel/errno.h>
#include <vorel/memblock.h>
#include <vorel/seq_file.h>

#include "internal.h"

namespace vorel {

namespace {

// Installed only when the algorithm has an exit, hence no null check.
void crypto_sig_exit_tfm(crypto_tfm *tfm)
{
    crypto_sig *sig = __crypto_sig_tfm(tfm);
    crypto_sig_alg(sig)->exit(sig);
}

// Hooks up exit before running the algorithm's init, whose result becomes the result of the whole
// setup.
int crypto_sig_init_tfm(crypto_tfm *tfm)
{
    crypto_sig *sig = __crypto_sig_tfm(tfm);
    sig_alg *alg = crypto_sig_alg(sig);
    if (alg->exit)
        sig->base.exit = crypto_sig_exit_tfm;
    if (alg->init)
        return alg->init(sig);
    return 0;
}

void crypto_sig_free_instance(crypto_instance *inst)
{
    // Steps from the embedded generic instance back to the sig_instance around it;
    // sig_register_instance has made sure that free is set.
    sig_instance *sig = container_of(inst, sig_instance, s.base);
    sig->free(sig);
}

void crypto_sig_show(seq_file *m, crypto_alg *alg) { seq_printf(m, "type         : sig\n"); }

// The stubs fill empty slots, so an algorithm that can only verify, or only sign, reports -ENOSYS
// instead of leaving a null pointer to call.
int sig_default_sign(crypto_sig *tfm, const void *src, unsigned int slen, void *dst, unsigned int dlen)
{
    return -ENOSYS;
}

int sig_default_verify(crypto_sig *tfm, const void *src, unsigned int slen, const void *dst, unsigned int dlen)
{
    return -ENOSYS;
}

int sig_default_set_key(crypto_sig *tfm, const void *key, unsigned int keylen) { return -ENOSYS; }

// The key size in bytes, rounded up.
unsigned int sig_default_size(crypto_sig *tfm) { return DIV_ROUND_UP(crypto_sig_keysize(tfm), 8u); }

// Fills defaults in place. The public key setter and key_size have no default, and an algorithm
// lacking either is refused.
int sig_prepare_alg(sig_alg *alg)
{
    if (!alg->sign)
        alg->sign = sig_default_sign;
    if (!alg->verify)
        alg->verify = sig_default_verify;
    if (!alg->set_priv_key)
        alg->set_priv_key = sig_default_set_key;
    if (!alg->set_pub_key || !alg->key_size)
        return -EINVAL;
    // Both size defaults come from the key size in bits: a 521-bit key gives 66 bytes. An
    // algorithm whose signatures or digests have another length must supply its own.
    if (!alg->digest_size)
        alg->digest_size = sig_default_size;
    if (!alg->max_size)
        alg->max_size = sig_default_size;
    crypto_alg *base = &alg->base;
    base->cra_type = &crypto_sig_type;
    // The old type bits go first, or they would mix with the signature type set next.
    base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
    base->cra_flags |= CRYPTO_ALG_TYPE_SIG;
    return 0;
}

} // namespace

constinit const crypto_type crypto_sig_type = {
    .ctxsize = nullptr,
    .extsize = crypto_alg_extsize,
    .init_tfm = crypto_sig_init_tfm,
    .show = crypto_sig_show,
    .report = nullptr,
    .free = crypto_sig_free_instance,
    .destroy = nullptr,
    .type = CRYPTO_ALG_TYPE_SIG,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = offsetof(crypto_sig, base),
    .algsize = offsetof(sig_alg, base),
};

crypto_sig *crypto_alloc_sig(const char *alg_name, u32 type, u32 mask)
{
    void *mem = crypto_alloc_tfm_node(alg_name, &crypto_sig_type, type, mask, NUMA_NO_NODE);
    if (IS_ERR(mem))
        return ERR_CAST<crypto_sig>(mem);
    // The allocation begins with the crypto_sig itself, so no offset is added, unlike a step to
    // the embedded crypto_tfm.
    return static_cast<crypto_sig *>(mem);
}

int crypto_grab_sig(crypto_sig_spawn *spawn, crypto_instance *inst, const char *name, u32 type, u32 mask)
{
    spawn->base.frontend = &crypto_sig_type;
    return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

int crypto_register_sig(sig_alg *alg)
{
    // Preparation must succeed before the algorithm is registered, so that no slot filled there is
    // still null by then.
    int err = sig_prepare_alg(alg);
    if (err)
        return err;
    return crypto_register_alg(&alg->base);
}

void crypto_unregister_sig(sig_alg *alg) { crypto_unregister_alg(&alg->base); }

int sig_register_instance(crypto_template *tmpl, sig_instance *inst)
{
    // Checked now because crypto_sig_free_instance calls it without a test. A failure leaves the
    // instance to the caller.
    if (WARN_ON(!inst->free))
        return -EINVAL;
    int err = sig_prepare_alg(&inst->alg);
    if (err)
        return err;
    return crypto_register_instance(tmpl, sig_crypto_instance(inst));
}

} // namespace vorel
